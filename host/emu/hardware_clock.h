// The emulated hardware's time in a process: a thread of its own that
// brings the boards up to date whenever the first of their transfers can
// have completed, as a host controller completes transfers whether or not
// the program looks.  Its CPU time, with the program's threads' time in URB
// calls when QUARN_EMU_CPU_REPORT is set, is the hardware's (bench/).
#ifndef INCLUDED_QUARN_EMU_HARDWARE_CLOCK_H
#define INCLUDED_QUARN_EMU_HARDWARE_CLOCK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

namespace quarn_test {

inline int64_t emu_now_ns()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class hardware_clock {
public:
  // `tick(now)`, run with `lock` held, brings the boards up to `now` and
  // returns when the clock must look next (INT64_MAX: when woken).
  hardware_clock(std::mutex& lock, std::function<int64_t(int64_t)> tick);

  // With the lock held: the thread runs from now on (a forked child starts
  // its own).
  void start();
  // Has the clock look again at once.
  void wake();
  // When the clock looks next unless woken (INT64_MAX: not before then); 0
  // while it is awake.  A poll reads it without the lock, and brings the
  // board up to date itself from then on.
  int64_t due() const { return d_due.load(std::memory_order_relaxed); }
  // With the lock held: something comes due at `at`, before due().
  void due_at(int64_t at) { d_due = at; }
  // A test stands for a process the system does not run: no tick while held.
  void hold(bool held);
  bool held() const { return d_held.load(std::memory_order_relaxed); }
  // In a forked child, whose lock is new: the parent's thread stays the
  // parent's.
  void forked();

  // `work()`, a URB call of the program's thread; its CPU time counts as
  // the hardware's when asked for.
  template <typename Work>
  int as_hardware(Work work)
  {
    int64_t t0 = d_count_calls ? thread_cpu_ns() : 0;
    int r = work();
    if (d_count_calls)
      d_call_ns += thread_cpu_ns() - t0;
    return r;
  }
  // The hardware's CPU seconds in this process; false when the clock has
  // not run.
  bool cpu_seconds(double* seconds) const;

private:
  static int64_t thread_cpu_ns();
  void run();

  std::mutex& d_lock;
  std::condition_variable d_changed;
  std::function<int64_t(int64_t)> d_tick;
  bool d_running = false;  // with the lock
  std::atomic<bool> d_held{false};
  std::atomic<int64_t> d_due{INT64_MAX};
  std::atomic<bool> d_cpu_known{false};
  clockid_t d_cpu{};  // the thread's CPU time
  const bool d_count_calls;
  std::atomic<int64_t> d_call_ns{0};
};

}  // namespace quarn_test

#endif
