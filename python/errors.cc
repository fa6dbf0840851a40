/*
 * Makes one Python exception class at import and raises library failures through it, with the code
 * and text as attributes. bind_errors() has to run before raise_usb_error(), which calls the class
 * held in s_usb_error.
 */
#include "errors.h"

#include <quarn/quarn_prims.h>

namespace quarn_py {

namespace {

PyObject* s_usb_error = nullptr;  // quarn.USBError, for good

}  // namespace

void bind_errors(py::module_& m)
{
  s_usb_error = PyErr_NewExceptionWithDoc(
      "quarn.USBError",
      "A USB failure: code is the libusb error code, text the library's text of it.",
      PyExc_Exception, nullptr);
  m.attr("USBError") = py::handle(s_usb_error);
}

void raise_usb_error(int code, const std::string& what)
{
  std::string text = quarn_usb_error_text(code);
  py::object error = py::reinterpret_borrow<py::object>(s_usb_error)(what + ": " + text);
  error.attr("code") = code;
  error.attr("text") = text;
  // The exception must be pending before the throw, because error_already_set picks up Python's
  // current error when constructed.
  PyErr_SetObject(s_usb_error, error.ptr());
  throw py::error_already_set();
}

void raise_value_error(const std::string& what)
{
  throw py::value_error(what);
}

}  // namespace quarn_py
