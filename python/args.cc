#include "args.h"

#include "errors.h"

#include <string>

namespace quarn_py {

namespace {

// numbers.Integral, for good.  Looked up at import: a lookup on first use
// imports, which gives up the GIL inside a static's initialisation, and a
// second thread that holds the GIL then waits for that static for ever.
PyObject* s_integral = nullptr;

// An integer argument as a Python int: anything with __index__ (int,
// numpy integers).
py::int_ index_of(const py::handle& v, const char* name)
{
  PyObject* i = PyNumber_Index(v.ptr());
  if (!i) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be an integer, not " +
                         std::string(py::str(py::type::handle_of(v).attr("__name__"))));
  }
  return py::reinterpret_steal<py::int_>(i);
}

}  // namespace

void init_args()
{
  py::object integral = py::module_::import("numbers").attr("Integral");
  s_integral = integral.release().ptr();
}

bool is_integer(const py::handle& v)
{
  return py::isinstance(v, py::handle(s_integral));
}

int checked_int(const py::handle& v, long long lo, long long hi, const char* name)
{
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(index_of(v, name).ptr(), &overflow);
  if (overflow || x < lo || x > hi)
    raise_value_error(std::string(name) + " must be from " + std::to_string(lo) + " to " +
                      std::to_string(hi) + ", not " + std::string(py::str(v)));
  return static_cast<int>(x);
}

uint64_t checked_u64(const py::handle& v, const char* name)
{
  py::int_ i = index_of(v, name);
  int overflow = 0;  // -1 past the negative end, +1 past the positive one
  long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow < 0 || (overflow == 0 && x < 0))
    raise_value_error(std::string(name) + " must not be negative");
  unsigned long long u = PyLong_AsUnsignedLongLong(i.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    raise_value_error(std::string(name) + " must fit 64 bits");
  }
  return u;
}

py::buffer_info contiguous_bytes(const py::buffer& data, bool writable, const char* what)
{
  py::buffer_info info;
  try {
    info = data.request(writable);
  }
  catch (const py::error_already_set&) {
    throw py::type_error(std::string(what) + (writable ? " must be a writable buffer" : " must be a buffer") +
                         " such as a numpy array");
  }
  if (info.format.find('O') != std::string::npos)
    throw py::type_error(std::string(what) + " holds Python objects, not data (dtype " +
                         info.format + ")");
  ssize_t expect = info.itemsize;
  for (ssize_t d = info.ndim - 1; d >= 0; d--) {
    if (info.shape[d] > 1 && info.strides[d] != expect)
      raise_value_error(std::string(what) + " must be C-contiguous");
    expect *= info.shape[d];
  }
  return info;
}

}  // namespace quarn_py
