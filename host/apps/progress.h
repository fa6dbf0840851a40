// The progress line of a board tool, and standard error held back while it
// is shown.
#ifndef INCLUDED_PROGRESS_H
#define INCLUDED_PROGRESS_H

#include <cstdint>
#include <sys/types.h>

namespace board_tool {

/*
 * The progress line on a terminal's standard error: MiB moved, MiB/s, time,
 * and with a limit the percentage and time left.  While it is shown,
 * whatever else is written to standard error (the library's lines
 * included, from any thread) goes to a file first and reaches the terminal
 * once the line has been cleared, so that no message is written over it.
 * Nothing written there is lost: it is passed on at each update(), at the
 * end, and when the process dies of a signal (an assertion's abort, a
 * crash) before the signal goes on.  Without a terminal it shows nothing,
 * and summary() prints the one summary line in any case.  One at a time.
 */
class progress {
public:
  explicit progress(uint64_t limit);
  ~progress();

  // After each call that may print: shows what it printed, on a line of its
  // own, and the progress line again at most four times a second.
  void update(uint64_t bytes);
  // A message of the tool's own, on a line of its own.
  void message(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Ends the line: "<program>: N bytes in S s (R MiB/s), how".
  void summary(uint64_t bytes, const char* how);

private:
  void clear();
  void pass_on_diverted(bool whole_lines);

  uint64_t d_limit;
  double d_t0;
  double d_last = 0;
  int d_terminal = -1;    // the real standard error while it is diverted
  int d_diverted = -1;    // the file that standard error writes to meanwhile

  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;
};

}  // namespace board_tool

#endif
