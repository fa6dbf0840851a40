#include "stream.h"

#include "args.h"
#include "gil_and_exit.h"
#include "errors.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quarn_py {

namespace {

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

// A flush's wait at a time: a board that takes nothing for this long has
// failed the stream (the library's bound).
const int DRAIN_SPAN_MS = 1000;

// A read or write step's wait: nothing for this long ends the call early.
const int STEP_WAIT_MS = 1000;

// Tells the exception that a signal's handler raised (KeyboardInterrupt
// for Ctrl-C) how many of the call's bytes were queued, when it takes
// attributes: the caller goes on from there.
void set_count(PyObject* exception, const char* name, uint64_t n)
{
  py::int_ count(n);
  if (exception && PyObject_SetAttrString(exception, name, count.ptr()) != 0)
    PyErr_Clear();
}

void tell_bytes_written(size_t n)
{
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  set_count(value, "bytes_written", n);
  PyErr_Restore(type, value, tb);
}

// The same for the exception that interrupted a flush: how many bytes
// queued were dropped.
void tell_not_sent(py::error_already_set& e, uint64_t n)
{
  set_count(e.value().ptr(), "bytes_not_sent", n);
}

}  // namespace

stream::stream(std::shared_ptr<board> b, std::unique_ptr<quarn_stream> s)
  : d_board(std::move(b)),
    d_stream(std::move(s)),
    d_input(d_stream->input()),
    d_endpoint(d_stream->endpoint()),
    d_block_size(d_stream->block_size())
{
}

stream::~stream()
{
  close_when_collected(*this, "quarn.Stream.__del__");
}

void stream::check_closable() const
{
  if (d_stream && d_owner == this_thread())
    throw std::runtime_error("the stream cannot be closed from a signal handler that "
                             "interrupted its own read or write");
}

quarn_stream& stream::open_stream(bool want_input, const char* verb)
{
  if (!d_stream || d_closing)
    raise_value_error("the stream is closed");
  if (d_input != want_input)
    throw py::type_error(std::string(d_input ? "a receive stream cannot " : "a transmit stream cannot ") + verb);
  return *d_stream;
}

void stream::failed()
{
  d_told = true;
  int code = d_stream->error();
  raise_usb_error(code ? code : LIBUSB_ERROR_IO,
                  "the stream on endpoint " + std::to_string(d_endpoint) + " failed");
}

void stream::close(bool flush)
{
  if (!d_stream)
    return;
  entered in_call;
  check_closable();
  d_closing = true;
  in_use guard(d_owner, in_use::waiting{});
  if (!d_stream)
    return;  // another thread closed it meanwhile
  bool flushed = true;
  try {
    if (!d_input && flush)
      flushed = drain();
  }
  catch (py::error_already_set& e) {
    // Ctrl-C: what is left is dropped, and the stream is closed all the same.
    tell_not_sent(e, end_stream());
    throw;
  }
  int code = d_stream->error();
  end_stream();
  // A failure that a call has raised already is not raised again.
  if (!flushed && !d_told)
    raise_usb_error(code, "the data queued on endpoint " + std::to_string(d_endpoint) +
                              " was not all sent");
}

// Stops and deletes the library's stream, keeping what it counted; the
// bytes written that were never sent.
uint64_t stream::end_stream()
{
  {
    py::gil_scoped_release unlocked;
    d_stream->stop();
  }
  d_closed_gaps = d_stream->gaps_met();
  d_closed_written = d_stream->bytes_written();
  uint64_t not_sent = d_stream->bytes_not_sent();
  d_stream.reset();
  return not_sent;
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
// 0 when nothing moved for a second, -1 on failure, or quarn_stream::GAP,
// after which it goes on), with the GIL released for GIL_RELEASE_SPAN at
// most at a time.  Ends early when nothing moved, when a close begins, or
// when the interpreter exits; returns how far
// it got, with *failed set when a step failed.  A signal whose handler
// raises (Ctrl-C) raises from here, after `interrupted(done)`.
template <typename Step, typename Interrupted>
size_t stream::in_blocks(size_t done, size_t nbytes, Step step, Interrupted interrupted,
                         bool* failed)
{
  int moved = 0;
  bool short_step = false;
  auto go_on = [&] { return done < nbytes && !d_closing && !must_end(); };
  while (go_on()) {
    {
      py::gil_scoped_release unlocked;
      auto until = std::chrono::steady_clock::now() + GIL_RELEASE_SPAN;
      while (go_on()) {
        int want = static_cast<int>(std::min<size_t>(nbytes - done, d_block_size));
        moved = step(done, want);
        if (moved == quarn_stream::GAP) {
          moved = 0;  // counted by the library; the bytes after it come next
          continue;
        }
        if (moved < 0)
          break;
        done += static_cast<size_t>(moved);
        if (moved == 0) {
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
      [&](size_t at, int want) { return d_stream->read(out + at, want, STEP_WAIT_MS); },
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
  entered in_call;
  in_use guard(d_owner, d_closing);
  open_stream(true, "read");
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
  entered in_call;
  in_use guard(d_owner, d_closing);
  open_stream(true, "read");
  py::buffer_info info = contiguous_bytes(array, true, "the array");
  size_t nbytes = static_cast<size_t>(info.size * info.itemsize) & ~size_t{1};
  return read_bytes(static_cast<unsigned char*>(info.ptr), nbytes) / 2;
}

// Queues `data` a block at a time; ends early when the board took nothing
// for a second or a close began.  On Ctrl-C what was accepted stays queued,
// and the exception says how much that is.
size_t stream::write(const py::buffer& data)
{
  entered in_call;
  in_use guard(d_owner, d_closing);
  quarn_stream& s = open_stream(false, "write");
  py::buffer_info info = contiguous_bytes(data, false, "the data");
  const unsigned char* in = static_cast<const unsigned char*>(info.ptr);
  bool got_failure;
  size_t done = in_blocks(
      0, static_cast<size_t>(info.size * info.itemsize),
      [&](size_t at, int want) { return s.write(in + at, want, STEP_WAIT_MS); },
      tell_bytes_written, &got_failure);
  if (got_failure)
    failed();
  return done;
}

void stream::flush()
{
  entered in_call;
  in_use guard(d_owner, d_closing);
  quarn_stream& s = open_stream(false, "flush");
  try {
    drain();
  }
  catch (py::error_already_set& e) {
    // Ctrl-C: what is left is dropped; the stream goes on from here.
    {
      py::gil_scoped_release unlocked;
      s.stop();
      s.start();
    }
    tell_not_sent(e, s.bytes_not_sent());
    throw;
  }
  if (s.error())
    failed();
}

// Waits until the board has taken everything queued, or the stream has
// failed (nothing moved for a second among the reasons): true when it all
// went.  The GIL is given up a second at most at a time, so that Ctrl-C,
// whose exception comes out of here, is not held up for longer.
bool stream::drain()
{
  for (;;) {
    bool done;
    {
      py::gil_scoped_release unlocked;
      done = d_stream->flush(DRAIN_SPAN_MS);
    }
    if (done || d_stream->error() != 0 || must_end())
      return done;
    if (PyErr_CheckSignals() != 0)
      throw py::error_already_set();
  }
}

uint64_t stream::bytes_written() const
{
  if (d_input)
    throw py::attribute_error("a receive stream writes nothing");
  return d_stream ? d_stream->bytes_written() : d_closed_written;
}

fusb_gap_spans stream::gaps(bool want_input) const
{
  if (d_input != want_input)
    throw py::attribute_error(d_input ? "a receive stream counts overruns, not underruns"
                                      : "a transmit stream counts underruns, not overruns");
  return d_stream ? d_stream->gaps_met() : d_closed_gaps;
}

namespace {

std::vector<uint64_t> starts(const fusb_gap_spans& g)
{
  return g.starts().places;
}

// (start, end) pairs; the end of a gap the host has not caught up after is
// None.
py::list spans(const fusb_gap_spans& g)
{
  py::list out;
  for (const fusb_gap_span& s : g.spans)
    out.append(py::make_tuple(s.start, s.open() ? py::object(py::none()) : py::int_(s.end)));
  return out;
}

}  // namespace

void bind_streams(py::module_& m)
{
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
           "a moment, with what was accepted left queued: its bytes_written attribute says how "
           "many bytes of `data` that is, so that a caller who goes on writes data from there.")
      .def("flush", &stream::flush,
           "Transmit: waits until the board has taken every byte queued.  Raises USBError when "
           "it will not (the stream failed, or nothing moved for a second).  Ctrl-C raises "
           "KeyboardInterrupt within a second, with what was still queued dropped: its "
           "bytes_not_sent attribute says how many bytes that is; the stream goes on.")
      .def("close", [](stream& s) { s.close(true); },
           "Stops the stream (a transmit stream is flushed first, and Ctrl-C meanwhile closes "
           "it with the rest dropped, as flush() does; leaving a with block on an exception, "
           "Ctrl-C among them, drops what is queued instead).  A read or write in another "
           "thread ends within a moment; raises USBError when queued data could not be sent.")
      .def_property_readonly("closed", &stream::closed, "Whether close() has run.")
      .def_property_readonly(
          "bytes_written", &stream::bytes_written,
          "Transmit: the bytes that write() has accepted since the stream was opened, those "
          "of interrupted calls included.  A receive stream has none (AttributeError).")
      .def_property_readonly(
          "overruns", [](const stream& s) { return s.gaps(true).count; },
          "Receive: how often the host fell behind the board, which streams in real time: a "
          "block was submitted again while none of the stream's transfers was pending, so the "
          "board had nowhere to put its data but its own buffer.  Each may have lost data "
          "(the host cannot see whether that buffer bridged the moment; tallyscan shows "
          "whether the counting pattern jumped).  One is counted once the words read have "
          "reached it: one past the last word read has cost nothing.  Kept after close(); a "
          "transmit stream has none (AttributeError).")
      .def_property_readonly(
          "overrun_places", [](const stream& s) { return starts(s.gaps(true)); },
          "Receive: where the overruns were, as byte offsets in the stream (the bytes received "
          "before each): the first, then the most recent ones.  Data may be missing from each "
          "on, once the board's own buffer ran out, until its end (overrun_spans).")
      .def_property_readonly(
          "overrun_spans", [](const stream& s) { return spans(s.gaps(true)); },
          "Receive: the overruns of overrun_places as (start, end) pairs of byte offsets: end is "
          "where the host had caught up with the board again (None while it has not).  Data may "
          "be missing only between the two; the board's own buffer may carry a loss up to its "
          "size past either.")
      .def_property_readonly(
          "underruns", [](const stream& s) { return s.gaps(false).count; },
          "Transmit: how often the board may have run out of data: more was written after "
          "every transfer handed to the board had completed.  The end of output at flush() is "
          "none.  Kept after close(); a receive stream has none (AttributeError).")
      .def_property_readonly(
          "underrun_places", [](const stream& s) { return starts(s.gaps(false)); },
          "Transmit: where the underruns were, as byte offsets in what was written (the bytes "
          "handed to the board before each): the first, then the most recent ones.")
      .def_property_readonly(
          "underrun_spans", [](const stream& s) { return spans(s.gaps(false)); },
          "Transmit: the underruns of underrun_places as (start, end) pairs of byte offsets: end "
          "is where the host had caught up with the board again (None while it has not).  The "
          "board may have run out of data only between the two.")
      .def("__enter__", [](std::shared_ptr<stream> s) { return s; })
      // Leaving on an exception (Ctrl-C among them) drops what is queued.
      .def("__exit__", [](stream& s, const py::object& type, py::object, py::object) {
        s.close(type.is_none());
      });
}

}  // namespace quarn_py
