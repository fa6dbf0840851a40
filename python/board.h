// Boards: the list on the bus, and an open board with its libusb context,
// its handle and the streams made on it.
#ifndef INCLUDED_QUARN_PY_BOARD_H
#define INCLUDED_QUARN_PY_BOARD_H

#include <quarn/fusb.h>
#include <quarn/quarn_board.h>
#include <quarn/quarn_prims.h>

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace quarn_py {

namespace py = pybind11;

class stream;

// Any thread may call an open board: the state, the count of calls in
// progress and the list of streams change only with the GIL held, and
// close() waits for the calls before the handle goes.
class board : public std::enable_shared_from_this<board> {
public:
  explicit board(quarn_board opened);
  ~board();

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
    explicit call(board& b);
    ~call() { d_board.d_calls--; }

  private:
    board& d_board;
  };

  quarn_board d_board;
  std::vector<std::weak_ptr<stream>> d_streams;
  state d_state = state::open;
  int d_calls = 0;
};

// quarn.BoardInfo, quarn.Board, quarn.boards() and quarn.open().
void bind_boards(py::module_& m);

}  // namespace quarn_py

#endif
