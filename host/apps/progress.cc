#include "progress.h"

#include "board_tool.h"
#include "write_all.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace board_tool {

namespace {

// The diversion in force, shared with the fatal-signal handler: the
// terminal, the file, how far the file has been passed on, and whether the
// line is on the screen.  Lock-free atomics, safe in a handler.
std::atomic<int> s_terminal{-1};
std::atomic<int> s_diverted{-1};
std::atomic<off_t> s_passed{0};
std::atomic<bool> s_shown{false};
static_assert(std::atomic<off_t>::is_always_lock_free, "read in a signal handler");

// Copies what the file holds past the part passed on to the terminal; only
// async-signal-safe calls, for the handler's sake.  A line being shown is
// cleared first.  With `whole_lines`, up to the end of the last whole line:
// a line still being written (in several writes, or across a page of the
// file) waits for its end, so that the progress line is not drawn inside
// it.  A line longer than the buffer goes as it is.
void pass_on(int terminal, int diverted, bool whole_lines)
{
  char buf[4096];
  off_t at = s_passed.load();
  ssize_t n;
  bool cleared = false;
  while ((n = pread(diverted, buf, sizeof(buf), at)) > 0) {
    size_t take = static_cast<size_t>(n);
    if (whole_lines && take < sizeof(buf)) {
      const void* last = memrchr(buf, '\n', take);
      take = last ? static_cast<size_t>(static_cast<const char*>(last) - buf) + 1 : 0;
    }
    if (take == 0)
      break;
    if (!cleared && s_shown.exchange(false)) {
      static const char CLEAR[] = "\r\033[K";
      write_all(terminal, CLEAR, sizeof(CLEAR) - 1);
    }
    cleared = true;
    write_all(terminal, buf, take);
    at += static_cast<off_t>(take);
    if (take < static_cast<size_t>(n))
      break;
  }
  s_passed.store(at);
}

const int FATAL_SIGNALS[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
const int NFATAL = sizeof(FATAL_SIGNALS) / sizeof(FATAL_SIGNALS[0]);
struct sigaction s_fatal_before[NFATAL];

// The process is dying: what it wrote to standard error reaches the
// terminal, which gets standard error back, and the signal goes on as it
// would have.
void on_fatal_signal(int sig)
{
  int terminal = s_terminal.exchange(-1), diverted = s_diverted.load();
  if (terminal >= 0 && diverted >= 0) {
    pass_on(terminal, diverted, false);
    dup2(terminal, STDERR_FILENO);
  }
  for (int i = 0; i < NFATAL; i++)
    if (FATAL_SIGNALS[i] == sig)
      sigaction(sig, &s_fatal_before[i], nullptr);
  raise(sig);  // on return from here, with the handler before ours
}

void catch_fatal_signals()
{
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < NFATAL; i++)
    sigaction(FATAL_SIGNALS[i], &sa, &s_fatal_before[i]);
}

void release_fatal_signals()
{
  for (int i = 0; i < NFATAL; i++)
    sigaction(FATAL_SIGNALS[i], &s_fatal_before[i], nullptr);
}

}  // namespace

progress::progress(uint64_t limit) : d_limit(limit), d_t0(seconds_now())
{
  if (!isatty(STDERR_FILENO))
    return;
  // A file, not a pipe: whatever is written meanwhile never blocks the
  // writer, however much libusb's own logging says.  Appended to by every
  // writer, and read at an offset of its own, so that nothing written
  // between two looks is lost.
  int file = memfd_create("quarn-stderr", MFD_CLOEXEC);
  if (file < 0)
    return;
  int append = open(("/proc/self/fd/" + std::to_string(file)).c_str(),
                    O_WRONLY | O_APPEND | O_CLOEXEC);
  d_terminal = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (append < 0 || d_terminal < 0) {
    if (append >= 0)
      close(append);
    if (d_terminal >= 0)
      close(d_terminal);
    d_terminal = -1;
    close(file);
    return;
  }
  fflush(stderr);
  s_passed = 0;
  s_shown = false;
  s_diverted = file;
  s_terminal = d_terminal;
  catch_fatal_signals();
  dup2(append, STDERR_FILENO);
  close(append);
  d_diverted = file;
}

progress::~progress()
{
  if (d_terminal < 0)
    return;
  pass_on_diverted(false);
  clear();
  dup2(d_terminal, STDERR_FILENO);
  s_terminal = -1;
  release_fatal_signals();
  s_diverted = -1;
  close(d_terminal);
  close(d_diverted);
}

void progress::clear()
{
  if (s_shown.exchange(false))
    dprintf(d_terminal, "\r\033[K");
}

void progress::pass_on_diverted(bool whole_lines)
{
  fflush(stderr);
  pass_on(d_terminal, d_diverted, whole_lines);
}

void progress::update(uint64_t bytes)
{
  if (d_terminal < 0)
    return;
  pass_on_diverted(true);
  double t = seconds_now();
  if (t - d_last < 0.25)
    return;
  d_last = t;
  double elapsed = t - d_t0, mib = bytes / 1048576.0;
  double rate = elapsed > 0 ? mib / elapsed : 0;
  char line[160];
  int n = snprintf(line, sizeof(line), "\r%s: %.1f MiB, %.2f MiB/s, %.1f s", program(), mib, rate,
                   elapsed);
  if (d_limit) {
    double left = rate > 0 ? (d_limit - bytes) / 1048576.0 / rate : 0;
    n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), ", %.0f%%, %.0f s left",
                  100.0 * bytes / d_limit, left);
  }
  snprintf(line + n, sizeof(line) - static_cast<size_t>(n), "\033[K");
  dprintf(d_terminal, "%s", line);
  s_shown = true;
}

void progress::message(const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  if (d_terminal >= 0) {
    pass_on_diverted(true);
    clear();
    char text[512];
    vsnprintf(text, sizeof(text), fmt, ap);
    dprintf(d_terminal, "%s: %s\n", program(), text);
  }
  else {
    vsay(fmt, ap);
  }
  va_end(ap);
}

void progress::summary(uint64_t bytes, const char* how)
{
  double dt = seconds_now() - d_t0;
  message("%llu bytes in %.2f s (%.2f MiB/s), %s", static_cast<unsigned long long>(bytes), dt,
          dt > 0 ? bytes / 1048576.0 / dt : 0.0, how);
}

}  // namespace board_tool
