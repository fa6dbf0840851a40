/*
 * A detached thread loops under the shared lock: it runs the tick, publishes the time that
 * returned, and sleeps until then or until notified. Waiting releases the lock, so other threads
 * can change the boards between ticks. A wakeup without cause costs just an extra tick.
 */
#include "hardware_clock.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <thread>

namespace quarn_test {

hardware_clock::hardware_clock(std::mutex& lock, std::function<int64_t(int64_t)> tick)
  : d_lock(lock), d_tick(std::move(tick)), d_count_calls(getenv("QUARN_EMU_CPU_REPORT") != nullptr)
{
}

void hardware_clock::start()
{
  if (d_running)
    return;
  d_running = true;
  // Signals stay with the program's own threads.
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so blocking must come before the creation and
  // restoring after it.
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::thread([this] { run(); }).detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void hardware_clock::wake()
{
  d_due = 0;
  d_changed.notify_all();
}

void hardware_clock::hold(bool held)
{
  {
    std::lock_guard<std::mutex> g(d_lock);
    d_held = held;
  }
  d_changed.notify_all();
}

void hardware_clock::forked()
{
  // Built anew without destroying the old one, which may still count the parent's thread as a
  // waiter and block in its destructor.
  new (&d_changed) std::condition_variable;
  d_running = false;
  d_due = INT64_MAX;
  d_cpu_known = false;
}

int64_t hardware_clock::thread_cpu_ns()
{
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool hardware_clock::cpu_seconds(double* seconds) const
{
  timespec ts;
  // The flag is set after d_cpu is filled, so true means the id is valid.
  if (!d_cpu_known || clock_gettime(d_cpu, &ts) != 0)
    return false;
  *seconds = ts.tv_sec + ts.tv_nsec / 1e9 + d_call_ns.load() / 1e9;
  return true;
}

void hardware_clock::run()
{
  if (pthread_getcpuclockid(pthread_self(), &d_cpu) == 0)
    d_cpu_known = true;
  std::unique_lock<std::mutex> held(d_lock);
  for (;;) {
    d_changed.wait(held, [this] { return !d_held; });
    int64_t now = emu_now_ns();
    int64_t due = d_tick(now);
    d_due = due;
    // Kept apart because a timeout this long would overflow when added to the current time.
    if (due == INT64_MAX)
      d_changed.wait(held);
    else
      d_changed.wait_for(held, std::chrono::nanoseconds(std::max<int64_t>(due - emu_now_ns(), 0)));
    d_due = 0;
  }
}

}  // namespace quarn_test
