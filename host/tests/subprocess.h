// Runs a program as a child process for tests: bytes in, output and status out.
#ifndef INCLUDED_QUARN_TESTS_SUBPROCESS_H
#define INCLUDED_QUARN_TESTS_SUBPROCESS_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quarn_test {

struct process_result {
  std::string out;   // everything written on standard output
  std::string err;   // everything written on standard error
  int status = -1;   // exit status, or 128 + signal number
};

// Writes to the child's standard input; return when done (the input is then
// closed).  Runs on its own thread while the child runs.
using input_feeder = std::function<void(int fd)>;

// Runs argv[0] with the given arguments; standard input comes from `feed`
// through a pipe (or, with `packets`, through a SOCK_SEQPACKET socket, so
// that each write reaches the child as exactly one read).
process_result run_process(const std::vector<std::string>& argv,
                           const input_feeder& feed, bool packets = false);

// Runs the child with standard input taken from an already open descriptor.
process_result run_process_with_stdin(const std::vector<std::string>& argv,
                                      int stdin_fd);

// Runs the child with descriptors on a new pseudo-terminal: standard input
// and output (standard error captured on its own; `typed` is what a user
// types, then an end of file), or with `stderr_only`, standard error alone
// (standard input empty, standard output captured).  `out` and `err` hold
// what the child wrote to each, the terminal's part as the terminal got it.
process_result run_on_terminal(const std::vector<std::string>& argv, const std::string& typed,
                               bool stderr_only = false);

// Waits until a thread of `pid` or of one of its descendants sleeps in a
// kernel function whose name holds `wchan` ("pipe_write": held up by a full
// pipe), as a loaded machine may take long to get there; false after
// `bound`.
bool wait_until_sleeping_in(pid_t pid, const std::string& wchan, std::chrono::seconds bound);

// Waits until process `pid` has read `bytes` bytes (its rchar in /proc):
// a reader at the end of a pipeline has data, so the programs before it
// are streaming.  False after `bound`.
bool wait_until_read(pid_t pid, long long bytes, std::chrono::seconds bound);

}  // namespace quarn_test

#endif
