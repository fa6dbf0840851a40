// The lines a streaming tool prints for its stream's overruns (input) or
// underruns (output), as the library counts and places them.
#ifndef INCLUDED_GAP_REPORT_H
#define INCLUDED_GAP_REPORT_H

#include "board_tool.h"

#include <cstdint>
#include <string>

class fusb_ephandle;

namespace board_tool {

/*
 * One line for each gap as soon as the tool has reached it,
 * "<program>: overrun at byte N (<why>)", at most LINES_PER_SECOND a
 * second; the gaps beyond those go into one line with their count when the
 * second is over, or at finish().  A gap that the tool never reaches (the
 * run ends at or before its place) is neither printed nor counted.
 */
class gap_report {
public:
  // `what` is "overrun" or "underrun", `why` what it means.
  gap_report(const fusb_ephandle& ep, const char* what, const char* why, progress& prog);

  // After each read or write, with the bytes of the stream that the tool
  // has written out (or handed to the board) so far: prints what it may
  // of the gaps placed before that; the number of them that are new.
  uint64_t update(uint64_t reached);
  // At the end of the run: the line for the gaps held back, if any.
  void finish();

  uint64_t count() const { return d_seen; }
  // ", 3 overruns" for the summary; empty when there were none.
  std::string summary() const;

  static const int LINES_PER_SECOND = 4;

private:
  void flush_held();

  const fusb_ephandle& d_ep;
  const char* d_what;
  const char* d_why;
  progress& d_prog;
  uint64_t d_seen = 0;      // gaps accounted for, printed or held back
  uint64_t d_held = 0;      // held back since the last line about them
  uint64_t d_held_last = 0; // the place of the last one held back, when known
  bool d_held_placed = false;
  double d_window = -1;     // when this second of lines began
  int d_lines = 0;          // lines printed in it
};

}  // namespace board_tool

#endif
