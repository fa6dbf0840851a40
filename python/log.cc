#include "log.h"

#include <quarn/quarn_log.h>

#include <pybind11/pybind11.h>

#include <cstdio>
#include <cstdlib>

namespace quarn_py {

namespace py = pybind11;

namespace {

int logging_level(int level)
{
  switch (level) {
  case QUARN_LOG_ERROR:
    return 40;  // logging.ERROR
  case QUARN_LOG_WARNING:
    return 30;
  case QUARN_LOG_NOTICE:
    return 20;  // logging.INFO
  default:
    return 10;  // logging.DEBUG
  }
}

bool finalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// From any thread, with the GIL or without it (calls give it up while they
// wait): an interpreter that is going away gets the line on standard error.
void to_logging(int level, const char* message)
{
  if (!Py_IsInitialized() || finalizing()) {
    fprintf(stderr, "%s\n", message);
    return;
  }
  py::gil_scoped_acquire held;
  try {
    py::module_::import("logging").attr("getLogger")("quarn").attr("log")(logging_level(level),
                                                                           message);
  }
  catch (py::error_already_set& e) {
    fprintf(stderr, "%s\n", message);
    e.discard_as_unraisable("quarn's log handler");
  }
}

void to_stderr()
{
  quarn_set_log_handler(nullptr);
}

}  // namespace

void route_log_to_logging()
{
  quarn_set_log_handler(&to_logging);
  py::module_::import("atexit").attr("register")(py::cpp_function(&to_stderr));
  debug_as_logging_does();
}

void debug_as_logging_does()
{
  const char* ours = getenv("QUARN_LOG");
  if (ours && *ours)
    return;
  py::object logger = py::module_::import("logging").attr("getLogger")("quarn");
  if (logger.attr("isEnabledFor")(logging_level(QUARN_LOG_DEBUG)).cast<bool>())
    quarn_set_log_level(QUARN_LOG_DEBUG);
}

}  // namespace quarn_py
