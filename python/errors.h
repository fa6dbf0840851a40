// Errors raised to Python: quarn.USBError for the library's failures, and
// what a board or stream does with a failure when Python collects it.
#ifndef INCLUDED_QUARN_PY_ERRORS_H
#define INCLUDED_QUARN_PY_ERRORS_H

#include <pybind11/pybind11.h>

#include <string>

namespace quarn_py {

namespace py = pybind11;

// Makes quarn.USBError in `m`.
void bind_errors(py::module_& m);

// Raises quarn.USBError: `code` is libusb's, the text the library's.
[[noreturn]] void raise_usb_error(int code, const std::string& what);
[[noreturn]] void raise_value_error(const std::string& what);

// Closes a board or stream that Python has collected: a failure can no
// longer be raised, and goes to sys.unraisablehook.
template <typename T>
void close_when_collected(T& t, const char* where)
{
  try {
    t.close(true);
  }
  catch (py::error_already_set& e) {
    e.discard_as_unraisable(where);
  }
  catch (...) {
  }
}

}  // namespace quarn_py

#endif
