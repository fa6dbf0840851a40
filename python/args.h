// Arguments from Python, checked before anything reaches a board: integers
// (int, numpy integers, anything with __index__) within their ranges, and
// buffers whose bytes are data.
#ifndef INCLUDED_QUARN_PY_ARGS_H
#define INCLUDED_QUARN_PY_ARGS_H

#include <pybind11/pybind11.h>

#include <cstdint>

namespace quarn_py {

namespace py = pybind11;

// Looks up what the checks need; once, at import.
void init_args();

// An int or a numpy integer (an array has __index__ too, so that does not
// tell).
bool is_integer(const py::handle& v);

// `v` as an int from `lo` to `hi`; TypeError or ValueError naming `name`.
int checked_int(const py::handle& v, long long lo, long long hi, const char* name);
uint64_t checked_u64(const py::handle& v, const char* name);

// A C-contiguous view of `data`'s bytes (writable when asked).  Buffers of
// Python objects hold pointers, not data, and are refused.
py::buffer_info contiguous_bytes(const py::buffer& data, bool writable, const char* what);

}  // namespace quarn_py

#endif
