#include "gil_and_exit.h"

#include <atomic>

namespace quarn_py {

namespace {

std::atomic<bool> s_exiting{false};
std::atomic<unsigned long> s_exit_thread{0};  // the thread that runs the exit; set first
std::atomic<int> s_calls{0};      // calls in progress, in every thread
thread_local int t_depth = 0;     // this thread's, calls within calls included

bool exit_thread()
{
  return PyThread_get_thread_ident() == s_exit_thread.load();
}

[[noreturn]] void sleep_until_the_process_ends()
{
  PyEval_SaveThread();
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

// atexit's: runs before the interpreter finalizes, with every non-daemon
// thread joined.
void end_calls()
{
  s_exit_thread = PyThread_get_thread_ident();
  s_exiting.store(true);
  wait_until([] { return s_calls.load() == 0; });
}

}  // namespace

entered::entered()
{
  if (t_depth == 0 && s_exiting.load() && !exit_thread())
    sleep_until_the_process_ends();
  t_depth++;
  s_calls++;
}

entered::~entered()
{
  s_calls--;
  t_depth--;
}

bool must_end()
{
  return s_exiting.load(std::memory_order_acquire) && !exit_thread();
}

void end_calls_at_exit()
{
  py::module_::import("atexit").attr("register")(py::cpp_function(&end_calls));
}

}  // namespace quarn_py
