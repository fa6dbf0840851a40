#include "stop_signals.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <pthread.h>

namespace board_tool {

namespace {

// Set from a signal handler: a lock-free atomic is safe there.
std::atomic<int> s_stop_signal{0};
std::atomic<int64_t> s_stop_ns{0};  // when it came
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");
static_assert(std::atomic<int64_t>::is_always_lock_free, "used in a signal handler");

// One stop can come twice at once, sent to the process group and passed
// on by a wrapper (quarn_emu): a second stop counts from this long after
// the first.
const int64_t SECOND_STOP_NS = 250000000;

int64_t monotonic_ns()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // safe in a signal handler
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The first asks the run to end; a second one, should the first not be
// enough, ends the program at once, as the signal does by default.
void on_stop_signal(int sig)
{
  int64_t now = monotonic_ns();
  if (s_stop_signal.load(std::memory_order_relaxed) == 0) {
    s_stop_ns.store(now, std::memory_order_relaxed);
    s_stop_signal.store(sig, std::memory_order_relaxed);
    return;
  }
  if (now - s_stop_ns.load(std::memory_order_relaxed) >= SECOND_STOP_NS) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

}  // namespace

libusb_context* start_libusb()
{
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(sig, &sa, nullptr);
    sigaddset(&stops, sig);
  }
  // A closed output is seen as EPIPE, so the stream can be stopped cleanly.
  signal(SIGPIPE, SIG_IGN);

  // libusb's thread inherits the mask: the handler runs on this thread, so
  // a pipe closed by the same Ctrl-C is never seen before the signal.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  libusb_context* ctx = nullptr;
  quarn_one_time_init(&ctx);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  return ctx;
}

int stop_signal()
{
  return s_stop_signal.load(std::memory_order_relaxed);
}

}  // namespace board_tool
