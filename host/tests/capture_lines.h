// What a capture pipeline's lines say about its losses: the spans that
// quarn_capture reports, the holes that quarn_emu's boards made, and the
// jumps that tallyscan finds.
#ifndef INCLUDED_QUARN_TESTS_CAPTURE_LINES_H
#define INCLUDED_QUARN_TESTS_CAPTURE_LINES_H

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quarn_test {

// The spans of the lines "<program>: overrun at byte N, caught up at byte
// M (...)", in order; M is UINT64_MAX for one not caught up by the end.
struct span {
  uint64_t start, end;
};

inline std::vector<span> spans_of(const std::string& err, const std::string& line_start)
{
  std::vector<span> v;
  std::regex line(line_start + "([0-9]+), (caught up at byte ([0-9]+)|not caught up by the end) \\(");
  for (std::sregex_iterator m(err.begin(), err.end(), line), end; m != end; ++m)
    v.push_back({std::stoull((*m)[1]), (*m)[3].matched ? std::stoull((*m)[3]) : UINT64_MAX});
  return v;
}

// Where tallyscan's summary says the counter went out of step, as bytes.
inline std::vector<uint64_t> jumps_of(const std::string& tallyscan_err)
{
  std::vector<uint64_t> v;
  std::regex jump("[+-][0-9]+ at ([0-9a-f]+)");
  for (std::sregex_iterator m(tallyscan_err.begin(), tallyscan_err.end(), jump), end; m != end; ++m)
    v.push_back(2 * std::stoull((*m)[1], nullptr, 16));
  return v;
}

// quarn_emu's holes of board 0: "lost N at K places, after stream byte a, b".
inline std::vector<uint64_t> holes_of(const std::string& err)
{
  std::vector<uint64_t> v;
  size_t at = err.find("after stream byte ");
  if (at == std::string::npos)
    return v;
  std::stringstream s(err.substr(at + 18, err.find('\n', at) - at - 18));
  std::string item;
  while (std::getline(s, item, ','))
    if (item.find("...") == std::string::npos)
      v.push_back(std::stoull(item));
  return v;
}

// Each byte lies within a span, or after its end by no more than the
// board's FIFO (which may carry the stream a little past the host's view).
inline void expect_spanned(const std::vector<uint64_t>& bytes, const std::vector<span>& spans,
                           uint64_t fifo, const char* what)
{
  for (uint64_t b : bytes) {
    bool spanned = false;
    for (const span& s : spans)
      spanned = spanned || (s.start <= b && (s.end == UINT64_MAX || b <= s.end + fifo));
    EXPECT_TRUE(spanned) << what << " at byte " << b << " lies in no reported span";
  }
}

// Stops the process whose id `pidfile` names, once it is there, `times`
// times for `stopped` each, after `running` each time (SIGSTOP, SIGCONT).
inline void stop_again_and_again(const std::string& pidfile, int times,
                                 std::chrono::milliseconds running,
                                 std::chrono::milliseconds stopped)
{
  pid_t pid = 0;
  for (auto t0 = std::chrono::steady_clock::now();
       pid <= 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(pidfile) >> pid;
  }
  ASSERT_GT(pid, 0) << "no process id in " << pidfile;
  for (int i = 0; i < times; i++) {
    std::this_thread::sleep_for(running);
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(stopped);
    kill(pid, SIGCONT);
  }
}

}  // namespace quarn_test

#endif
