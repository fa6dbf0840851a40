// Calls that give up the GIL, and the interpreter's exit.
//
// Python ends a daemon thread that takes the GIL back once the interpreter
// is finalizing, by unwinding its stack; through the C++ scope that gave
// the GIL up, that aborts the process.  So the interpreter's exit waits for
// the calls in progress, which end within a moment, and a call that comes
// later from another thread never starts: its thread sleeps, without the
// GIL, until the process is gone, as a daemon thread in a blocking system
// call does.
#ifndef INCLUDED_QUARN_PY_GIL_AND_EXIT_H
#define INCLUDED_QUARN_PY_GIL_AND_EXIT_H

#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

namespace quarn_py {

namespace py = pybind11;

// Made, with the GIL held, at the start of every call that may give up the
// GIL or wait for another thread, for the length of it.
class entered {
public:
  entered();
  ~entered();
  entered(const entered&) = delete;
  entered& operator=(const entered&) = delete;
};

// True in a call of another thread than the exiting one, once the
// interpreter has begun to exit: it ends as soon as it can, with what it has.
bool must_end();

// Registers the hook that ends the calls in progress at the interpreter's
// exit, with atexit; once, at import.
void end_calls_at_exit();

// Waits with the GIL released until `done()`, which is asked with it held.
template <class F>
void wait_until(F done)
{
  while (!done()) {
    py::gil_scoped_release unlocked;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quarn_py

#endif
