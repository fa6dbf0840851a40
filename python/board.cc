/*
 * Lists the boards on the bus, opens one, starts streams on it and closes it again, and binds all
 * this to Python. A listing's libusb context ends with the call; an opened board keeps its own
 * until it is closed. Bus work runs with the GIL released and hands out a plain code or flag,
 * since raising a Python error needs the GIL. A board goes from open to closing to closed, never
 * back: calls count themselves in while it is open, and close() turns new ones away, waits for the
 * count to reach 0, then closes the streams and last the handle.
 */
#include "board.h"

#include "args.h"
#include "gil_and_exit.h"
#include "errors.h"
#include "log.h"
#include "stream.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

namespace quarn_py {

namespace {

// One entry of the list as Python sees it. Boards and FX2 controllers take their index from
// different fields, so in a mixed list the index need not be the entry's position.
struct board_info {
  quarn_board_info info;
  int index() const { return info.fx2 ? info.index_with_fx2 : info.index; }
  std::string usb_id() const { return quarn_usb_id(info); }
};

// A libusb context for the span of one call or one board.
quarn_board new_context()
{
  quarn_board b;
  bool started;
  {
    py::gil_scoped_release unlocked;
    started = b.start();
  }
  // Raised only here, after the block above has taken the GIL back.
  if (!started)
    raise_usb_error(LIBUSB_ERROR_OTHER, "libusb could not start");
  return b;
}

// Takes the whole list from the library and filters it afterwards: FX2 controllers are dropped
// unless `fx2` is set, and the order stays the library's.
std::vector<board_info> boards(bool fx2)
{
  // Comes before the GIL is first given up, so that an interpreter exit in another thread waits
  // for this call.
  entered in_call;
  quarn_board context = new_context();
  std::vector<quarn_board_info> found;
  int n;
  {
    py::gil_scoped_release unlocked;
    n = quarn_list_boards(context.context(), &found);
    // Closed on success and failure alike, while the GIL is still released; the entries in `found`
    // are used after this, the context is not.
    context.close();
  }
  if (n < 0)
    raise_usb_error(n, "the bus cannot be enumerated");
  std::vector<board_info> out;
  for (const quarn_board_info& b : found)
    if (fx2 || !b.fx2)
      out.push_back(board_info{b});
  return out;
}

// Opens by serial when one is given, else by index. The arguments are checked before libusb
// starts, so a bad one raises without touching the bus; `index` must be in range even when a
// serial makes it irrelevant.
std::shared_ptr<board> open_board(const py::handle& index, const py::object& serial,
                                  const py::handle& interface, const py::handle& alt)
{
  debug_as_logging_does();
  int nth = checked_int(index, 0, INT_MAX, "index");
  // Interface and alternate setting numbers are single bytes in USB descriptors, hence 255.
  int ifnum = checked_int(interface, 0, 255, "interface");
  int altnum = checked_int(alt, 0, 255, "alt");
  std::string want;
  if (!serial.is_none()) {
    if (!py::isinstance<py::str>(serial))
      throw py::type_error("serial must be a str or None");
    want = serial.cast<std::string>();
    // From here on an empty `want` means that no serial was given. An empty string let through
    // would open the board at `index` instead of failing.
    if (want.empty())
      raise_value_error("serial must not be empty");
    // A device's string ends at a NUL for the library, so no serial holds one.
    if (want.find('\0') != std::string::npos)
      raise_value_error("serial must not contain a NUL character");
  }
  entered in_call;
  quarn_board b = new_context();
  libusb_device* dev;
  int err;
  std::vector<quarn_board_info> found;
  {
    py::gil_scoped_release unlocked;
    libusb_context* ctx = b.context();
    dev = want.empty() ? quarn_find_device(nth, false, ctx)
                       : quarn_find_device_by_serial(want.c_str(), false, ctx);
    // A missing device gets an error code too, so the one test below closes the context both when
    // nothing was found and when opening failed.
    err = dev ? b.open(dev, ifnum, altnum) : LIBUSB_ERROR_NOT_FOUND;
    // A serial that is not there: which are, as the tools say.
    if (!dev && !want.empty())
      quarn_list_boards(ctx, &found);
    if (err < 0)
      b.close();
  }
  if (!dev) {
    // `found` is filled only after a search by serial, so a wrong index gets the short message
    // without a list of serials.
    std::string present = quarn_serials_present(found);
    raise_usb_error(err, want.empty() ? "no board at index " + std::to_string(nth)
                         : "no board with serial '" + quarn_printable(want) + "'" +
                               (present.empty() ? "" : "; serials present: " + present));
  }
  if (err < 0)
    raise_usb_error(err, "cannot open the board with interface " + std::to_string(ifnum) +
                             ", alternate setting " + std::to_string(altnum));
  return std::make_shared<board>(std::move(b));
}

}  // namespace

// Throws before it counts: a constructor that throws has no destructor run, so a refused call
// leaves d_calls as it was.
board::call::call(board& b) : d_board(b)
{
  if (b.d_state != state::open)
    raise_value_error("the board is closed");
  b.d_calls++;
}

board::board(quarn_board opened) : d_board(std::move(opened)) {}

board::~board()
{
  close_when_collected(*this, "quarn.Board.__del__");
}

// Makes, lists and starts a stream. The board lists its streams weakly while a stream is given a
// shared pointer to its board, so the two do not keep each other alive in a cycle.
std::shared_ptr<stream> board::open_stream(bool input, const py::handle& endpoint,
                                           const py::handle& block_size, const py::handle& nblocks)
{
  // Endpoint 0 is USB's control endpoint, and the number has four bits, hence 1 to 15; the
  // direction comes from `input`.
  int ep = checked_int(endpoint, 1, 15, "endpoint");
  int bs = checked_int(block_size, 0, INT_MAX, "block_size");
  int nb = checked_int(nblocks, 0, INT_MAX, "nblocks");
  std::string why = fusb_sysconfig::check_stream(ep, bs, nb);
  if (!why.empty())
    raise_value_error(why);
  entered in_call;
  // Held until the return, so a close() in another thread waits while the GIL is released for the
  // start below.
  call on_board(*this);
  // Collected and closed streams leave the list first, which frees their endpoints for the check
  // that follows.
  d_streams.erase(std::remove_if(d_streams.begin(), d_streams.end(),
                                 [](const std::weak_ptr<stream>& w) {
                                   std::shared_ptr<stream> s = w.lock();
                                   return !s || s->closed();
                                 }),
                  d_streams.end());
  // Direction and number count together: with a receive stream on endpoint 6, another input stream
  // on 6 is refused, while an output stream on 6 passes.
  for (const std::weak_ptr<stream>& w : d_streams) {
    std::shared_ptr<stream> s = w.lock();
    if (s->input() == input && s->endpoint() == ep)
      raise_value_error(std::string(input ? "input" : "output") + " endpoint " +
                        std::to_string(ep) + " has a stream already; close it first");
  }
  std::unique_ptr<quarn_stream> made = quarn_stream::make(*d_board.fusb(), input, ep, bs, nb);
  if (!made)
    throw std::bad_alloc();
  // Taken before `made` is moved from; the move passes on ownership and leaves the object where it
  // is, so the reference stays good.
  quarn_stream& handle = *made;
  // Listed before it starts, so that a second one on the endpoint is refused.
  auto s = std::make_shared<stream>(shared_from_this(), std::move(made));
  d_streams.push_back(s);
  bool started;
  {
    py::gil_scoped_release unlocked;
    started = handle.start();
  }
  if (!started) {
    // A start can fail with no code recorded; 0 is then reported as LIBUSB_ERROR_IO, so that the
    // exception does not carry libusb's success code.
    int code = handle.error();
    d_streams.pop_back();
    s->abandon();
    raise_usb_error(code ? code : LIBUSB_ERROR_IO, "cannot start the stream on endpoint " +
                                                       std::to_string(ep));
  }
  return s;
}

void board::close(bool flush)
{
  // Makes a repeated close harmless, such as leaving a with block after close(), or the
  // destructor's.
  if (d_state == state::closed)
    return;
  entered in_call;
  // Asked before any state changes: if this is a signal handler that interrupted one of the
  // streams' own reads or writes, this throws and the board stays open. Going on would wait for a
  // call that cannot resume until the handler returns.
  for (const std::weak_ptr<stream>& w : d_streams)
    if (std::shared_ptr<stream> s = w.lock())
      s->check_closable();
  if (d_state == state::closing) {
    // The thread that began the close finishes it and raises any stream failure; this one only
    // waits, so that the board is closed for both on return.
    wait_until([&] { return d_state == state::closed; });
    return;
  }
  // From here `closed` reads true and new calls are refused, so the count waited for next can only
  // fall.
  d_state = state::closing;
  wait_until([&] { return d_calls == 0; });
  std::vector<std::weak_ptr<stream>> streams;
  streams.swap(d_streams);
  py::object failure;  // the first stream's failure, raised once the board is closed
  for (const std::weak_ptr<stream>& w : streams)
    if (std::shared_ptr<stream> s = w.lock()) {
      try {
        s->close(flush);
      }
      catch (py::error_already_set& e) {
        // Only the first failure is kept, Ctrl-C during a flush included. The loop goes on, so one
        // failing stream does not leave the others or the handle open.
        if (!failure)
          failure = e.value();
      }
    }
  {
    py::gil_scoped_release unlocked;
    d_board.close();
  }
  // Set after the handle is closed, because a second closer returns as soon as it sees this state.
  d_state = state::closed;
  if (failure) {
    // Puts the saved exception object back as the pending error, which error_already_set then
    // picks up, so attributes such as bytes_not_sent reach the caller.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr());
    throw py::error_already_set();
  }
}

void bind_boards(py::module_& m)
{
  py::class_<board_info>(m, "BoardInfo",
                         "A board, or an FX2 controller without firmware, on the bus.  The "
                         "strings are the device's own, as sent; repr() escapes them.")
      .def_property_readonly("index", &board_info::index,
                             "The index that open() takes (an FX2's counts FX2 controllers too).")
      .def_property_readonly("bus", [](const board_info& b) { return b.info.bus; }, "Bus number.")
      .def_property_readonly("address", [](const board_info& b) { return b.info.address; },
                             "Device address on the bus.")
      .def_property_readonly("port_path", [](const board_info& b) { return b.info.port_path; },
                             "Bus and port numbers, as in sysfs: '1-4.2'.")
      .def_property_readonly("usb_id", &board_info::usb_id, "USB ID, 'vvvv:pppp'.")
      .def_property_readonly("vendor_id", [](const board_info& b) { return b.info.vendor_id; },
                             "USB vendor ID.")
      .def_property_readonly("product_id", [](const board_info& b) { return b.info.product_id; },
                             "USB product ID.")
      .def_property_readonly("speed", [](const board_info& b) { return b.info.speed; },
                             "libusb's speed code (3: high speed).")
      .def_property_readonly("fx2", [](const board_info& b) { return b.info.fx2; },
                             "True for an FX2 controller without firmware.")
      .def_property_readonly("accessible", [](const board_info& b) { return b.info.open_error == 0; },
                             "Whether this user could open it (else the strings are empty).")
      .def_property_readonly("open_error", [](const board_info& b) { return b.info.open_error; },
                             "0, or libusb's error code on opening it.")
      .def_property_readonly("manufacturer", [](const board_info& b) { return b.info.manufacturer; },
                             "Manufacturer string ('' when none).")
      .def_property_readonly("product", [](const board_info& b) { return b.info.product; },
                             "Product string ('' when none).")
      .def_property_readonly("serial", [](const board_info& b) { return b.info.serial; },
                             "Serial number string ('' when none).")
      .def("__repr__", [](const board_info& b) {
        return "<quarn.BoardInfo index=" + std::to_string(b.index()) + " usb_id=" + b.usb_id() +
               " port_path='" + b.info.port_path + "' serial='" + quarn_printable(b.info.serial) +
               "'>";
      });

  // Worked out once, at import. The default nblocks belongs to the default block size and is not
  // adjusted when a caller passes only another block_size.
  const int default_block_size = quarn_stream::default_block_size();
  const int default_nblocks = quarn_stream::default_nblocks(default_block_size);
  py::class_<board, std::shared_ptr<board>>(
      m, "Board",
      "An open board, from open().  Use it in a with block, or close() it; it is closed too "
      "when it is collected.  Closing it closes its streams.  Any thread may use it.")
      .def("vendor_request", &board::vendor_request, py::arg("request"), py::arg("value"),
           py::arg("index"), py::arg("data_or_length"),
           "Sends vendor request `request` (0..255).  Bit 7 set reads: `data_or_length` is the "
           "length, and the bytes read are returned.  Bit 7 clear writes: `data_or_length` is "
           "bytes-like, and the count written is returned.  At most 4096 bytes either way "
           "(ValueError).  A stall raises USBError (code -9).")
      .def("rx",
           [](board& b, const py::object& endpoint, const py::object& block_size,
              const py::object& nblocks) {
             return b.open_stream(true, endpoint, block_size, nblocks);
           },
           py::arg("endpoint") = quarn_stream::RX_ENDPOINT, py::arg("block_size") = default_block_size,
           py::arg("nblocks") = default_nblocks,
           "A started receive stream on input endpoint `endpoint`: `nblocks` transfers of "
           "`block_size` bytes (a multiple of 512 up to 16384; at most the kernel's usbfs "
           "memory in all, 16 MiB by default, with the 512 bytes it keeps beside each "
           "transfer).  One stream per endpoint: a second raises ValueError until the first "
           "is closed.")
      .def("tx",
           [](board& b, const py::object& endpoint, const py::object& block_size,
              const py::object& nblocks) {
             return b.open_stream(false, endpoint, block_size, nblocks);
           },
           py::arg("endpoint") = quarn_stream::TX_ENDPOINT, py::arg("block_size") = default_block_size,
           py::arg("nblocks") = default_nblocks,
           "A started transmit stream on output endpoint `endpoint`, sized as for rx().")
      .def("close", [](board& b) { b.close(true); },
           "Waits for the calls in progress in other threads (their streams' reads and writes "
           "end within a moment), closes the board's streams, then the board.  Calls after it "
           "raise ValueError.")
      .def_property_readonly("closed", &board::closed, "Whether close() has run.")
      .def("__enter__", [](std::shared_ptr<board> b) { return b; })
      .def("__exit__", [](board& b, const py::object& type, py::object, py::object) {
        // The type is None when the block ended normally, and queued data is then flushed; after
        // an exception it is dropped. Nothing is returned, so the exception carries on.
        b.close(type.is_none());
      });

  m.def("boards", &boards, py::arg("fx2") = false,
        "The boards on the bus, as BoardInfo objects in the order open() counts them; with "
        "fx2=True, FX2 controllers without firmware too.  The same list as quarn_info prints.");
  m.def("open", &open_board, py::arg("index") = 0, py::arg("serial") = py::none(),
        py::arg("interface") = 0, py::arg("alt") = 0,
        "Opens board `index`, or the board whose serial number is `serial`, claims "
        "`interface` and selects alternate setting `alt`.  Raises USBError when there is no "
        "such board (code -5) or it cannot be opened.");
}

}  // namespace quarn_py
