// Vendor requests on an open board.

#include "args.h"
#include "board.h"
#include "gil_and_exit.h"
#include "errors.h"

#include <cstdio>
#include <string>
#include <vector>

namespace quarn_py {

namespace {

// Sends one vendor request to an open board, in the direction that bit 7 of the request number
// gives: 0x85 reads and returns bytes, 0x05 sends a buffer and returns the count from write_cmd.
// Arguments are checked before the board call begins, and a negative result becomes a Python
// exception. The request number appears in messages as two-digit hex.
std::string hex2(int v)
{
  char b[8];
  snprintf(b, sizeof(b), "0x%02x", v);
  return b;
}

}  // namespace

py::object board::vendor_request(const py::handle& request, const py::handle& value,
                                 const py::handle& index, const py::object& data_or_length)
{
  int req = checked_int(request, 0, 255, "request");
  int val = checked_int(value, 0, 0xffff, "value");
  int idx = checked_int(index, 0, 0xffff, "index");
  if (req & 0x80) {
    // IN: the length to read.
    if (!is_integer(data_or_length))
      throw py::type_error("request " + hex2(req) +
                           " reads from the board (bit 7 set): give the length to read");
    int len = checked_int(data_or_length, 0, QUARN_MAX_REQUEST_LENGTH, "length");
    // The extra byte keeps the vector from being empty, so data() is a real pointer even for
    // length 0.
    std::vector<unsigned char> buf(static_cast<size_t>(len) + 1);
    entered in_call;
    call on_board(*this);
    int ret;
    {
      // The inner block ends before ret is looked at, because raising an error or building bytes
      // needs the GIL back.
      py::gil_scoped_release unlocked;
      ret = write_cmd(d_board.handle(), req, val, idx, buf.data(), len);
    }
    if (ret < 0)
      raise_usb_error(ret, "vendor request " + hex2(req) + " failed");
    // A short answer is cut to what arrived: 3 bytes for a length of 64 returns 3.
    return py::bytes(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(ret));
  }
  // OUT: the bytes to send.
  if (is_integer(data_or_length) || !py::isinstance<py::buffer>(data_or_length))
    throw py::type_error("request " + hex2(req) +
                         " writes to the board (bit 7 clear): give the bytes to send");
  py::buffer_info info = contiguous_bytes(data_or_length, false, "the data");
  // Size counts elements, so four 16-bit items make 8 bytes.
  ssize_t len = info.size * info.itemsize;
  if (len > QUARN_MAX_REQUEST_LENGTH)
    raise_value_error("a vendor request carries at most " +
                      std::to_string(QUARN_MAX_REQUEST_LENGTH) + " bytes, not " +
                      std::to_string(len));
  entered in_call;
  call on_board(*this);
  int ret;
  {
    py::gil_scoped_release unlocked;
    // An OUT request only reads the buffer.
    ret = write_cmd(d_board.handle(), req, val, idx, static_cast<unsigned char*>(info.ptr),
                    static_cast<int>(len));
  }
  if (ret < 0)
    raise_usb_error(ret, "vendor request " + hex2(req) + " failed");
  return py::int_(ret);
}

}  // namespace quarn_py
