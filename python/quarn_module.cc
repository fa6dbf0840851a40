// The Python module quarn: boards, vendor requests, receive and transmit
// streams into and out of numpy arrays, the ADF4350 planner and the
// daughterboard names, all through libquarn's own calls.

#include <quarn/fusb.h>
#include <quarn/quarn_dbid.h>
#include <quarn/quarn_prims.h>

#include "db_kestro_adf4350.h"
#include "db_kestro_adf4350_regs.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

// ---- errors ----

PyObject* s_usb_error = nullptr;  // quarn.USBError

// Raises quarn.USBError: `code` is libusb's, the text the library's.
[[noreturn]] void raise_usb_error(int code, const std::string& what)
{
  std::string text = quarn_usb_error_text(code);
  py::object error = py::reinterpret_borrow<py::object>(s_usb_error)(what + ": " + text);
  error.attr("code") = code;
  error.attr("text") = text;
  PyErr_SetObject(s_usb_error, error.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_value_error(const std::string& what)
{
  throw py::value_error(what);
}

std::string hex2(int v)
{
  char b[8];
  snprintf(b, sizeof(b), "0x%02x", v);
  return b;
}

// An int or a numpy integer: an array has __index__ too, so that does not tell.
bool is_integer(const py::handle& v)
{
  static py::object integral = py::module_::import("numbers").attr("Integral");
  return py::isinstance(v, integral);
}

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

// A C-contiguous view of `data`'s bytes (writable when asked).  Buffers of
// Python objects hold pointers, not data, and are refused.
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

// Waits with the GIL released until `done()`, which is asked with it held.
template <class F>
void wait_until(F done)
{
  while (!done()) {
    py::gil_scoped_release unlocked;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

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

// ---- boards ----

struct board_info {
  quarn_board_info info;
  int index() const { return info.fx2 ? info.index_with_fx2 : info.index; }
  std::string usb_id() const
  {
    char id[16];
    snprintf(id, sizeof(id), "%04x:%04x", info.vendor_id, info.product_id);
    return id;
  }
};

// A libusb context for the span of one call or one board.
libusb_context* new_context()
{
  libusb_context* ctx = nullptr;
  {
    py::gil_scoped_release unlocked;
    quarn_one_time_init(&ctx);
  }
  if (!ctx)
    raise_usb_error(LIBUSB_ERROR_OTHER, "libusb could not start");
  return ctx;
}

std::vector<board_info> boards(bool fx2)
{
  libusb_context* ctx = new_context();
  std::vector<quarn_board_info> found;
  int n;
  {
    py::gil_scoped_release unlocked;
    n = quarn_list_boards(ctx, &found);
    quarn_deinit(ctx);
  }
  if (n < 0)
    raise_usb_error(n, "the bus cannot be enumerated");
  std::vector<board_info> out;
  for (const quarn_board_info& b : found)
    if (fx2 || !b.fx2)
      out.push_back(board_info{b});
  return out;
}

class stream;

// An open board: its own libusb context, the handle, and the streams made
// on it, which it closes first.  Any thread may call it: the state, the
// count of calls in progress and the list of streams change only with the
// GIL held, and close() waits for the calls before the handle goes.
class board : public std::enable_shared_from_this<board> {
public:
  board(libusb_context* ctx, libusb_device_handle* udh)
    : d_ctx(ctx), d_udh(udh), d_dev(fusb_sysconfig::make_devhandle(udh, ctx))
  {
  }
  ~board() { close_when_collected(*this, "quarn.Board.__del__"); }

  // Closes the streams (flushing transmit streams when `flush`), then the
  // board; a close already under way in another thread is waited for.
  void close(bool flush);
  bool closed() const { return d_state != state::open; }

  py::object vendor_request(const py::handle& request, const py::handle& value,
                            const py::handle& index, const py::object& data_or_length);
  std::shared_ptr<stream> open_stream(bool input, const py::handle& endpoint,
                                      const py::handle& block_size, const py::handle& nblocks);

private:
  enum class state { open, closing, closed };

  // A call that uses the handle with the GIL released.  Made and ended
  // with the GIL held.
  class call {
  public:
    explicit call(board& b) : d_board(b)
    {
      if (b.d_state != state::open)
        raise_value_error("the board is closed");
      b.d_calls++;
    }
    ~call() { d_board.d_calls--; }

  private:
    board& d_board;
  };

  libusb_context* d_ctx;
  libusb_device_handle* d_udh;
  std::unique_ptr<fusb_devhandle> d_dev;
  std::vector<std::weak_ptr<stream>> d_streams;
  state d_state = state::open;
  int d_calls = 0;
};

std::shared_ptr<board> open_board(const py::handle& index, const py::object& serial,
                                  const py::handle& interface, const py::handle& alt)
{
  int nth = checked_int(index, 0, INT_MAX, "index");
  int ifnum = checked_int(interface, 0, 255, "interface");
  int altnum = checked_int(alt, 0, 255, "alt");
  std::string want;
  if (!serial.is_none()) {
    if (!py::isinstance<py::str>(serial))
      throw py::type_error("serial must be a str or None");
    want = serial.cast<std::string>();
    if (want.empty())
      raise_value_error("serial must not be empty");
    // A device's string ends at a NUL for the library, so no serial holds one.
    if (want.find('\0') != std::string::npos)
      raise_value_error("serial must not contain a NUL character");
  }
  libusb_context* ctx = new_context();
  libusb_device_handle* udh = nullptr;
  libusb_device* dev;
  int err;
  {
    py::gil_scoped_release unlocked;
    dev = want.empty() ? quarn_find_device(nth, false, ctx)
                       : quarn_find_device_by_serial(want.c_str(), false, ctx);
    err = dev ? quarn_try_open_interface(dev, ifnum, altnum, &udh) : LIBUSB_ERROR_NOT_FOUND;
    if (err < 0)
      quarn_deinit(ctx);
  }
  if (!dev)
    raise_usb_error(err, want.empty() ? "no board at index " + std::to_string(nth)
                                      : "no board with serial '" + quarn_printable(want) + "'");
  if (err < 0)
    raise_usb_error(err, "cannot open the board with interface " + std::to_string(ifnum) +
                             ", alternate setting " + std::to_string(altnum));
  return std::make_shared<board>(ctx, udh);
}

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
    std::vector<unsigned char> buf(static_cast<size_t>(len) + 1);
    call in_call(*this);
    int ret;
    {
      py::gil_scoped_release unlocked;
      ret = write_cmd(d_udh, req, val, idx, buf.data(), len);
    }
    if (ret < 0)
      raise_usb_error(ret, "vendor request " + hex2(req) + " failed");
    return py::bytes(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(ret));
  }
  // OUT: the bytes to send.
  if (is_integer(data_or_length) || !py::isinstance<py::buffer>(data_or_length))
    throw py::type_error("request " + hex2(req) +
                         " writes to the board (bit 7 clear): give the bytes to send");
  py::buffer_info info = contiguous_bytes(data_or_length, false, "the data");
  ssize_t len = info.size * info.itemsize;
  if (len > QUARN_MAX_REQUEST_LENGTH)
    raise_value_error("a vendor request carries at most " +
                      std::to_string(QUARN_MAX_REQUEST_LENGTH) + " bytes, not " +
                      std::to_string(len));
  call in_call(*this);
  int ret;
  {
    py::gil_scoped_release unlocked;
    // An OUT request only reads the buffer.
    ret = write_cmd(d_udh, req, val, idx, static_cast<unsigned char*>(info.ptr),
                    static_cast<int>(len));
  }
  if (ret < 0)
    raise_usb_error(ret, "vendor request " + hex2(req) + " failed");
  return py::int_(ret);
}

// ---- streams ----

unsigned long this_thread()
{
  return PyThread_get_thread_ident();
}

// Keeps one stream to one thread at a time, as the library asks; `owner`
// is that thread, 0 when none.
class in_use {
public:
  // A close sets `closing` before it waits for the stream, so a call that
  // finds the stream taken then says closed.
  in_use(std::atomic<unsigned long>& owner, const std::atomic<bool>& closing) : d_owner(owner)
  {
    unsigned long none = 0;
    if (!owner.compare_exchange_strong(none, this_thread())) {
      if (closing)
        raise_value_error("the stream is closed");
      throw std::runtime_error(none == this_thread()
                                   ? "the stream is in use by the call that this signal handler "
                                     "interrupted"
                                   : "the stream is in use by another thread");
    }
  }
  // Waits for the thread that has the stream to let go.
  struct waiting {};
  in_use(std::atomic<unsigned long>& owner, waiting) : d_owner(owner)
  {
    wait_until([&] {
      unsigned long none = 0;
      return owner.compare_exchange_strong(none, this_thread());
    });
  }
  ~in_use() { d_owner = 0; }

private:
  std::atomic<unsigned long>& d_owner;
};

// How long a read or write keeps the GIL released at most: Ctrl-C and a
// close() from another thread take effect within about this.
constexpr std::chrono::milliseconds GIL_RELEASE_SPAN{50};

class stream {
public:
  stream(std::shared_ptr<board> b, fusb_ephandle* ep, bool input, int endpoint, int block_size)
    : d_board(std::move(b)),
      d_ep(ep),
      d_input(input),
      d_endpoint(endpoint),
      d_block_size(block_size)
  {
  }
  ~stream() { close_when_collected(*this, "quarn.Stream.__del__"); }

  // Stops the stream, after flushing a transmit stream when `flush`.  A
  // read or write in another thread ends within a moment with what it has;
  // a close under way in another thread is waited for.
  void close(bool flush);
  bool closed() const { return !d_ep; }
  bool input() const { return d_input; }
  int endpoint() const { return d_endpoint; }
  // Raises when this thread is inside one of the stream's calls (a signal
  // handler run from it), which a close would wait for forever.
  void check_closable() const
  {
    if (d_ep && d_owner == this_thread())
      throw std::runtime_error("the stream cannot be closed from a signal handler that "
                               "interrupted its own read or write");
  }
  // The handle of a stream that could not start, deleted unstopped.
  void abandon() { d_ep.reset(); }

  py::array_t<uint16_t> read(const py::handle& words);
  size_t read_into(const py::buffer& array);
  size_t write(const py::buffer& data);
  void flush();

  // Overruns of a receive stream, underruns of a transmit stream; kept
  // once the stream is closed.
  fusb_gaps gaps(bool want_input) const;

private:
  fusb_ephandle& open_ep(bool want_input, const char* verb)
  {
    if (!d_ep || d_closing)
      raise_value_error("the stream is closed");
    if (d_input != want_input)
      throw py::type_error(std::string(d_input ? "a receive stream cannot " : "a transmit stream cannot ") + verb);
    return *d_ep;
  }
  [[noreturn]] void failed()
  {
    d_told = true;
    int code = fusb_sysconfig::stream_error(d_ep.get());
    raise_usb_error(code ? code : LIBUSB_ERROR_IO,
                    "the stream on endpoint " + std::to_string(d_endpoint) + " failed");
  }
  template <typename Step, typename Interrupted>
  size_t in_blocks(size_t done, size_t nbytes, Step step, Interrupted interrupted, bool* failed);
  size_t take_carry(unsigned char* out, size_t nbytes);
  void keep(const unsigned char* bytes, size_t n);
  size_t read_bytes(unsigned char* out, size_t nbytes);

  std::shared_ptr<board> d_board;  // outlives the stream
  std::unique_ptr<fusb_ephandle> d_ep;
  fusb_gaps d_closed_gaps;  // what the stream had when it was closed
  const bool d_input;
  const int d_endpoint;
  const int d_block_size;
  std::atomic<unsigned long> d_owner{0};  // the thread in a call, 0 when none
  std::atomic<bool> d_closing{false};     // a close has begun: calls end
  // Bytes read but not yet handed back: the odd byte of a word that a short
  // packet split, or what a read had when Ctrl-C interrupted it.
  std::vector<unsigned char> d_carry;
  size_t d_carry_at = 0;
  bool d_told = false;  // a failure has been raised already
};

std::shared_ptr<stream> board::open_stream(bool input, const py::handle& endpoint,
                                           const py::handle& block_size, const py::handle& nblocks)
{
  int ep = checked_int(endpoint, 1, 15, "endpoint");
  int bs = checked_int(block_size, 0, INT_MAX, "block_size");
  int nb = checked_int(nblocks, 0, INT_MAX, "nblocks");
  std::string why = fusb_sysconfig::check_stream(ep, bs, nb);
  if (!why.empty())
    raise_value_error(why);
  call in_call(*this);
  d_streams.erase(std::remove_if(d_streams.begin(), d_streams.end(),
                                 [](const std::weak_ptr<stream>& w) {
                                   std::shared_ptr<stream> s = w.lock();
                                   return !s || s->closed();
                                 }),
                  d_streams.end());
  for (const std::weak_ptr<stream>& w : d_streams) {
    std::shared_ptr<stream> s = w.lock();
    if (s->input() == input && s->endpoint() == ep)
      raise_value_error(std::string(input ? "input" : "output") + " endpoint " +
                        std::to_string(ep) + " has a stream already; close it first");
  }
  fusb_ephandle* handle = d_dev->make_ephandle(ep, input, bs, nb);
  if (!handle)
    throw std::bad_alloc();
  // Listed before it starts, so that a second one on the endpoint is refused.
  auto s = std::make_shared<stream>(shared_from_this(), handle, input, ep, bs);
  d_streams.push_back(s);
  bool started;
  {
    py::gil_scoped_release unlocked;
    started = handle->start();
  }
  if (!started) {
    int code = fusb_sysconfig::stream_error(handle);
    d_streams.pop_back();
    s->abandon();
    raise_usb_error(code ? code : LIBUSB_ERROR_IO, "cannot start the stream on endpoint " +
                                                       std::to_string(ep));
  }
  return s;
}

void board::close(bool flush)
{
  if (d_state == state::closed)
    return;
  for (const std::weak_ptr<stream>& w : d_streams)
    if (std::shared_ptr<stream> s = w.lock())
      s->check_closable();
  if (d_state == state::closing) {
    wait_until([&] { return d_state == state::closed; });
    return;
  }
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
        if (!failure)
          failure = e.value();
      }
    }
  {
    py::gil_scoped_release unlocked;
    d_dev.reset();
    quarn_close_interface(d_udh);
    quarn_deinit(d_ctx);
  }
  d_udh = nullptr;
  d_ctx = nullptr;
  d_state = state::closed;
  if (failure) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr());
    throw py::error_already_set();
  }
}

void stream::close(bool flush)
{
  if (!d_ep)
    return;
  check_closable();
  d_closing = true;
  in_use guard(d_owner, in_use::waiting{});
  if (!d_ep)
    return;  // another thread closed it meanwhile
  bool flushed = true;
  {
    py::gil_scoped_release unlocked;
    if (!d_input && flush) {
      d_ep->wait_for_completion();
      flushed = fusb_sysconfig::stream_error(d_ep.get()) == 0;
    }
    d_ep->stop();
  }
  int code = fusb_sysconfig::stream_error(d_ep.get());
  d_closed_gaps = fusb_sysconfig::stream_gaps(d_ep.get());
  d_ep.reset();
  // A failure that a call has raised already is not raised again.
  if (!flushed && !d_told)
    raise_usb_error(code, "the data queued on endpoint " + std::to_string(d_endpoint) +
                              " was not all sent");
}

size_t stream::take_carry(unsigned char* out, size_t nbytes)
{
  size_t n = std::min(nbytes, d_carry.size() - d_carry_at);
  if (n)
    memcpy(out, d_carry.data() + d_carry_at, n);
  d_carry_at += n;
  if (d_carry_at == d_carry.size()) {
    d_carry.clear();
    d_carry_at = 0;
  }
  return n;
}

// Only called with the carry used up.
void stream::keep(const unsigned char* bytes, size_t n)
{
  d_carry.assign(bytes, bytes + n);
  d_carry_at = 0;
}

// Moves the stream's bytes from `done` up to `nbytes` a block at a time
// through `step(at, want)`, the library's read or write (the bytes moved,
// fewer when nothing moved for a second, -1 on failure), with the GIL
// released for GIL_RELEASE_SPAN at most at a time.  Ends early at a short
// step or when a close begins; returns how far it got, with *failed set
// when a step failed.  A signal whose handler raises (Ctrl-C) raises from
// here, after `interrupted(done)`.
template <typename Step, typename Interrupted>
size_t stream::in_blocks(size_t done, size_t nbytes, Step step, Interrupted interrupted,
                         bool* failed)
{
  int moved = 0;
  bool short_step = false;
  while (done < nbytes && !d_closing) {
    {
      py::gil_scoped_release unlocked;
      auto until = std::chrono::steady_clock::now() + GIL_RELEASE_SPAN;
      while (done < nbytes && !d_closing) {
        int want = static_cast<int>(std::min<size_t>(nbytes - done, d_block_size));
        moved = step(done, want);
        if (moved < 0)
          break;
        done += static_cast<size_t>(moved);
        if (moved < want) {
          short_step = true;
          break;
        }
        if (std::chrono::steady_clock::now() >= until)
          break;
      }
    }
    if (moved < 0 || short_step)
      break;
    if (PyErr_CheckSignals() != 0) {
      interrupted(done);
      throw py::error_already_set();
    }
  }
  *failed = moved < 0;
  return done;
}

// Reads stream bytes into `out`, handing back whole words only: a byte
// that a short packet splits off waits for the next call.  Ends early when
// no data came for a second or a close began.  On Ctrl-C what was read is
// handed back by the next call.
size_t stream::read_bytes(unsigned char* out, size_t nbytes)
{
  bool got_failure;
  size_t have = in_blocks(
      take_carry(out, nbytes), nbytes,
      [&](size_t at, int want) { return d_ep->read(out + at, want); },
      [&](size_t n) { keep(out, n); }, &got_failure);
  if (got_failure && have < 2) {
    // Every word received before the failure has been handed back.
    keep(out, have);
    failed();
  }
  if (have % 2) {
    keep(out + have - 1, 1);
    have--;
  }
  return have;
}

py::array_t<uint16_t> stream::read(const py::handle& words)
{
  in_use guard(d_owner, d_closing);
  open_ep(true, "read");
  int n = checked_int(words, 0, INT_MAX / 2, "words");
  py::array_t<uint16_t> out(n);
  size_t got = read_bytes(reinterpret_cast<unsigned char*>(out.mutable_data()),
                          static_cast<size_t>(n) * 2);
  if (got / 2 < static_cast<size_t>(n))
    out.resize({static_cast<ssize_t>(got / 2)}, false);
  return out;
}

size_t stream::read_into(const py::buffer& array)
{
  in_use guard(d_owner, d_closing);
  open_ep(true, "read");
  py::buffer_info info = contiguous_bytes(array, true, "the array");
  size_t nbytes = static_cast<size_t>(info.size * info.itemsize) & ~size_t{1};
  return read_bytes(static_cast<unsigned char*>(info.ptr), nbytes) / 2;
}

// Queues `data` a block at a time; ends early when the board took nothing
// for a second or a close began.  On Ctrl-C what was accepted stays queued.
size_t stream::write(const py::buffer& data)
{
  in_use guard(d_owner, d_closing);
  fusb_ephandle& ep = open_ep(false, "write");
  py::buffer_info info = contiguous_bytes(data, false, "the data");
  const unsigned char* in = static_cast<const unsigned char*>(info.ptr);
  bool got_failure;
  size_t done = in_blocks(
      0, static_cast<size_t>(info.size * info.itemsize),
      [&](size_t at, int want) { return ep.write(in + at, want); }, [](size_t) {}, &got_failure);
  if (got_failure)
    failed();
  return done;
}

void stream::flush()
{
  in_use guard(d_owner, d_closing);
  fusb_ephandle& ep = open_ep(false, "flush");
  {
    py::gil_scoped_release unlocked;
    ep.wait_for_completion();
  }
  if (fusb_sysconfig::stream_error(&ep))
    failed();
}

fusb_gaps stream::gaps(bool want_input) const
{
  if (d_input != want_input)
    throw py::attribute_error(d_input ? "a receive stream counts overruns, not underruns"
                                      : "a transmit stream counts underruns, not overruns");
  return d_ep ? fusb_sysconfig::stream_gaps(d_ep.get()) : d_closed_gaps;
}

// ---- the planner ----

struct plan {
  uint64_t freq, ref, read_back;
  int prescaler, divider_select, r, int_div, frac, mod, band_select;
  std::vector<uint32_t> registers;
  std::vector<py::bytes> register_bytes;
};

py::object adf4350_plan(const py::handle& freq, const py::handle& ref)
{
  uint64_t f = checked_u64(freq, "freq"), r = checked_u64(ref, "ref");
  adf4350 p;
  if (!p._set_freq(f, r))
    return py::none();
  const adf4350_regs& regs = p.registers();
  plan out{f,
           r,
           p._get_freq(r),
           regs.d_prescaler,
           regs.d_divider_select,
           regs.d_10_bit_r_counter,
           regs.d_int,
           regs.d_frac,
           regs.d_mod,
           regs.d_8_bit_band_select_clock_divider_value,
           {},
           {}};
  for (uint8_t a = 0; a < 6; a++) {
    std::string b = p.compute_register(a);
    out.register_bytes.emplace_back(b);
    out.registers.push_back(uint32_t{static_cast<uint8_t>(b[0])} << 24 |
                            uint32_t{static_cast<uint8_t>(b[1])} << 16 |
                            uint32_t{static_cast<uint8_t>(b[2])} << 8 |
                            uint32_t{static_cast<uint8_t>(b[3])});
  }
  return py::cast(out);
}

std::string dbid_name(const py::handle& code)
{
  return quarn_dbid_to_string(checked_int(code, INT_MIN, INT_MAX, "code"));
}

}  // namespace

PYBIND11_MODULE(_quarn, m)
{
  m.doc() = "libquarn for Python: boards, vendor requests, streams as numpy arrays";

  s_usb_error = PyErr_NewExceptionWithDoc(
      "quarn.USBError",
      "A USB failure: code is the libusb error code, text the library's text of it.",
      PyExc_Exception, nullptr);
  m.attr("USBError") = py::handle(s_usb_error);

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

  py::class_<stream, std::shared_ptr<stream>>(
      m, "Stream",
      "A receive or transmit stream on one endpoint, from Board.rx() or Board.tx().  Use it "
      "in a with block, or close() it; one thread at a time may use it.")
      .def("read", &stream::read, py::arg("words"),
           "Receive: the next `words` 16-bit words as a numpy.uint16 array; fewer when no data "
           "came for a second, or when close() is called from another thread meanwhile.  Raises "
           "USBError once the stream has failed, after every word received before.  Ctrl-C "
           "raises KeyboardInterrupt within a moment; the words read until then come first on "
           "the next read.")
      .def("read_into", &stream::read_into, py::arg("array"),
           "Receive: fills the caller's writable, C-contiguous array (any dtype that holds "
           "data, not Python objects; whole 16-bit words) with no allocation; returns the "
           "number of words read.  Ends early, and is interrupted, as read() is.")
      .def("write", &stream::write, py::arg("data"),
           "Transmit: queues the bytes of `data` (bytes, bytearray, memoryview or a "
           "C-contiguous numpy array); returns the bytes accepted, fewer only when the board "
           "took nothing for a second, or when close() is called from another thread meanwhile.  "
           "Raises USBError once the stream has failed.  Ctrl-C raises KeyboardInterrupt within "
           "a moment, with what was accepted left queued.")
      .def("flush", &stream::flush,
           "Transmit: waits until the board has taken every byte queued.  Raises USBError when "
           "it will not (the stream failed, or nothing moved for a second).  Ctrl-C waits until "
           "it has returned.")
      .def("close", [](stream& s) { s.close(true); },
           "Stops the stream (a transmit stream is flushed first; leaving a with block on an "
           "exception, Ctrl-C among them, drops what is queued instead).  A read or write in "
           "another thread ends within a moment; raises USBError when queued data could not "
           "be sent.")
      .def_property_readonly("closed", &stream::closed, "Whether close() has run.")
      .def_property_readonly(
          "overruns", [](const stream& s) { return s.gaps(true).count; },
          "Receive: how often the host fell behind the board, which streams in real time: a "
          "block was submitted again while none of the stream's transfers was pending, so the "
          "board had nowhere to put its data but its own buffer.  Each may have lost data "
          "(tallyscan shows whether the counting pattern jumped).  Kept after close(); a "
          "transmit stream has none (AttributeError).")
      .def_property_readonly(
          "overrun_places", [](const stream& s) { return s.gaps(true).places; },
          "Receive: where the overruns were, as byte offsets in the stream (the bytes received "
          "before each): the first, then the most recent ones.  Data may be missing from each "
          "on, once the board's own buffer ran out.")
      .def_property_readonly(
          "underruns", [](const stream& s) { return s.gaps(false).count; },
          "Transmit: how often the board may have run out of data: more was written after "
          "every transfer handed to the board had completed.  The end of output at flush() is "
          "none.  Kept after close(); a receive stream has none (AttributeError).")
      .def_property_readonly(
          "underrun_places", [](const stream& s) { return s.gaps(false).places; },
          "Transmit: where the underruns were, as byte offsets in what was written (the bytes "
          "handed to the board before each): the first, then the most recent ones.")
      .def("__enter__", [](std::shared_ptr<stream> s) { return s; })
      // Leaving on an exception (Ctrl-C among them) drops what is queued.
      .def("__exit__", [](stream& s, const py::object& type, py::object, py::object) {
        s.close(type.is_none());
      });

  const int default_nblocks =
      fusb_sysconfig::default_buffer_size() / fusb_sysconfig::default_block_size();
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
           py::arg("endpoint") = 6, py::arg("block_size") = fusb_sysconfig::default_block_size(),
           py::arg("nblocks") = default_nblocks,
           "A started receive stream on input endpoint `endpoint`: `nblocks` transfers of "
           "`block_size` bytes (a multiple of 512 up to 16384; at most 16 MiB in all, with the "
           "512 bytes the kernel keeps beside each transfer).  One stream per endpoint: a "
           "second raises ValueError until the first is closed.")
      .def("tx",
           [](board& b, const py::object& endpoint, const py::object& block_size,
              const py::object& nblocks) {
             return b.open_stream(false, endpoint, block_size, nblocks);
           },
           py::arg("endpoint") = 2, py::arg("block_size") = fusb_sysconfig::default_block_size(),
           py::arg("nblocks") = default_nblocks,
           "A started transmit stream on output endpoint `endpoint`, sized as for rx().")
      .def("close", [](board& b) { b.close(true); },
           "Waits for the calls in progress in other threads (their streams' reads and writes "
           "end within a moment), closes the board's streams, then the board.  Calls after it "
           "raise ValueError.")
      .def_property_readonly("closed", &board::closed, "Whether close() has run.")
      .def("__enter__", [](std::shared_ptr<board> b) { return b; })
      .def("__exit__", [](board& b, const py::object& type, py::object, py::object) {
        b.close(type.is_none());
      });

  py::class_<plan>(m, "Plan", "An ADF4350 plan, from adf4350_plan().")
      .def_readonly("freq", &plan::freq, "The requested output frequency in Hz.")
      .def_readonly("ref", &plan::ref, "The reference frequency in Hz.")
      .def_readonly("read_back", &plan::read_back, "The output frequency the plan gives, in Hz.")
      .def_readonly("prescaler", &plan::prescaler, "0: the 4/5 prescaler, 1: 8/9.")
      .def_readonly("divider_select", &plan::divider_select, "The output divider is 2 to this power.")
      .def_readonly("r", &plan::r, "The reference divider R.")
      .def_readonly("int_div", &plan::int_div, "INT, the integer part of the feedback ratio.")
      .def_readonly("frac", &plan::frac, "FRAC, its fraction's numerator.")
      .def_readonly("mod", &plan::mod, "MOD, its fraction's denominator (4095).")
      .def_readonly("band_select", &plan::band_select, "The band-select clock divider.")
      .def_readonly("registers", &plan::registers,
                    "The six 32-bit register words, register 0 first, control bits included.")
      .def_readonly("register_bytes", &plan::register_bytes,
                    "The same words as sent to the chip: 4 bytes each, most significant first.")
      .def("__repr__", [](const plan& p) {
        return "<quarn.Plan freq=" + std::to_string(p.freq) + " ref=" + std::to_string(p.ref) +
               " read_back=" + std::to_string(p.read_back) + ">";
      });

  m.def("boards", &boards, py::arg("fx2") = false,
        "The boards on the bus, as BoardInfo objects in the order open() counts them; with "
        "fx2=True, FX2 controllers without firmware too.  The same list as quarn_info prints.");
  m.def("open", &open_board, py::arg("index") = 0, py::arg("serial") = py::none(),
        py::arg("interface") = 0, py::arg("alt") = 0,
        "Opens board `index`, or the board whose serial number is `serial`, claims "
        "`interface` and selects alternate setting `alt`.  Raises USBError when there is no "
        "such board (code -5) or it cannot be opened.");
  m.def("adf4350_plan", &adf4350_plan, py::arg("freq"), py::arg("ref"),
        "Plans output frequency `freq` for reference `ref` (both in Hz): a Plan, or None when "
        "`freq` is outside 137.5 MHz to 4.4 GHz or the reference cannot reach it.");
  m.def("dbid_name", &dbid_name, py::arg("code"),
        "The display name of daughterboard ID code `code` (-1: '<none>', -2: '<invalid EEPROM "
        "contents>').");
}
