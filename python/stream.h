// A receive or transmit stream on one endpoint of an open board, into and
// out of Python buffers.
#ifndef INCLUDED_QUARN_PY_STREAM_H
#define INCLUDED_QUARN_PY_STREAM_H

#include "board.h"

#include <quarn/quarn_stream.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <vector>

namespace quarn_py {

namespace py = pybind11;

class stream {
public:
  stream(std::shared_ptr<board> b, std::unique_ptr<quarn_stream> s);
  ~stream();

  // Stops the stream, after flushing a transmit stream when `flush`.  A
  // read or write in another thread ends within a moment with what it has;
  // a close under way in another thread is waited for.
  void close(bool flush);
  bool closed() const { return !d_stream; }
  bool input() const { return d_input; }
  int endpoint() const { return d_endpoint; }
  // Raises when this thread is inside one of the stream's calls (a signal
  // handler run from it), which a close would wait for forever.
  void check_closable() const;
  // The handle of a stream that could not start, deleted unstopped.
  void abandon() { d_stream.reset(); }

  py::array_t<uint16_t> read(const py::handle& words);
  size_t read_into(const py::buffer& array);
  size_t write(const py::buffer& data);
  void flush();
  uint64_t bytes_written() const;

  // Overruns of a receive stream that its reader has reached, underruns of
  // a transmit stream, with their spans; kept once the stream is closed.
  fusb_gap_spans gaps(bool want_input) const;

private:
  quarn_stream& open_stream(bool want_input, const char* verb);
  bool drain();
  uint64_t end_stream();
  [[noreturn]] void failed();
  template <typename Step, typename Interrupted>
  size_t in_blocks(size_t done, size_t nbytes, Step step, Interrupted interrupted, bool* failed);
  size_t take_carry(unsigned char* out, size_t nbytes);
  void keep(const unsigned char* bytes, size_t n);
  size_t read_bytes(unsigned char* out, size_t nbytes);

  std::shared_ptr<board> d_board;  // outlives the stream
  std::unique_ptr<quarn_stream> d_stream;
  // What the stream had when it was closed.
  fusb_gap_spans d_closed_gaps;
  uint64_t d_closed_written = 0;
  const bool d_input;
  const int d_endpoint;
  const int d_block_size;
  std::atomic<unsigned long> d_owner{0};  // the thread in a call, 0 when none
  std::atomic<bool> d_closing{false};     // a close has begun: calls end
  // Bytes read but not yet handed back: the odd byte of a word that a short
  // packet split, or what a read had when Ctrl-C interrupted it.
  std::vector<unsigned char> d_carry;
  size_t d_carry_at = 0;
  bool d_told = false;    // a failure has been raised already
};

// quarn.Stream.
void bind_streams(py::module_& m);

}  // namespace quarn_py

#endif
