// The lines a streaming tool prints for its stream's overruns (input) or
// underruns (output), as the library counts and places them.
#ifndef INCLUDED_GAP_REPORT_H
#define INCLUDED_GAP_REPORT_H

#include "board_tool.h"

#include <cstdint>
#include <string>

class quarn_stream;
struct fusb_gap_span;

namespace board_tool {

/*
 * One line for each gap that the tool has met (quarn_stream::gaps_met()),
 * once it has settled: "<program>: overrun at byte N, caught up at byte M
 * (<cause>; <loss> in between)", at most LINES_PER_SECOND a second; the
 * gaps beyond those go into one line with their count when the second is
 * over, or at finish().  A gap still open at finish() says so.  A gap that
 * the tool never meets (the run ends at or before its place) is neither
 * printed nor counted.
 */
class gap_report {
public:
  // `what` is "overrun" or "underrun"; `cause` why it happens, or null;
  // `loss` what it may have cost ("data may be missing").
  gap_report(quarn_stream& s, const char* what, const char* cause, const char* loss,
             progress& prog);

  // After each read or write: prints what it may of the gaps met; the
  // number of them that are new.
  uint64_t update();
  // At the end of the run: the lines still due, open gaps included.
  void finish();

  uint64_t count() const { return d_met; }
  // ", 3 overruns" for the summary; empty when there were none.
  std::string summary() const;

  static const int LINES_PER_SECOND = 4;

private:
  void emit(bool at_end);
  std::string span_text(const fusb_gap_span& s) const;
  void flush_held();

  quarn_stream& d_stream;
  const char* d_what;
  const char* d_cause;
  const char* d_loss;
  progress& d_prog;
  uint64_t d_met = 0;      // gaps the tool has met
  uint64_t d_held = 0;     // held back since the last line about them
  std::string d_held_last; // the span of the last one held back, when known
  double d_window = -1;    // when this second of lines began
  int d_lines = 0;         // lines printed in it
};

}  // namespace board_tool

#endif
