#include "board_open.h"

#include "board_tool.h"

#include <quarn/quarn_stream.h>

#include <memory>

namespace board_tool {

namespace {

// Sends the requests in the order given and stops at the first failure, so none follows one that
// was refused.
bool send_requests(libusb_device_handle* udh, const std::vector<vendor_request>& requests)
{
  for (const vendor_request& r : requests) {
    // The extra byte keeps data() a real pointer when LENGTH is 0, where an empty vector may give
    // null. The buffer starts as zeros, and nothing here fills it before the call.
    std::vector<unsigned char> data(static_cast<size_t>(r.length) + 1);
    int ret = write_cmd(udh, r.request, r.value, r.index, data.data(), r.length);
    if (ret < 0) {
      say("vendor request 0x%02x failed%s", r.request,
          ret == LIBUSB_ERROR_PIPE ? ": the board stalled it" : "");
      return false;
    }
    if (r.request & 0x80) {
      fprintf(stderr, "%s: request 0x%02x value 0x%04x index 0x%04x:", program(), r.request,
              r.value, r.index);
      for (int i = 0; i < ret; i++)
        fprintf(stderr, " %02x", data[static_cast<size_t>(i)]);
      fputc('\n', stderr);
    }
  }
  return true;
}

// Why the chosen board is not there, from what is.
void explain_missing(libusb_context* ctx, const board_choice& board)
{
  std::vector<quarn_board_info> found;
  if (quarn_list_boards(ctx, &found) < 0)
    return;
  int boards = 0;
  bool denied = false;
  const quarn_board_info* fx2 = nullptr;
  for (const quarn_board_info& b : found) {
    if (b.fx2) {
      // Keeps the first FX2 only. The pointer leads into `found`, which must not change while it
      // is in use.
      fx2 = fx2 ? fx2 : &b;
      continue;
    }
    boards++;
    denied = denied || b.open_error == LIBUSB_ERROR_ACCESS;
  }
  if (!board.serial.empty() && boards > 0)
    say("serials present: %s", quarn_serials_present(found).c_str());
  else if (boards > 0)
    say("%d board%s attached, index 0%s; quarn_info lists them", boards, boards == 1 ? "" : "s",
        boards == 1 ? "" : (" to " + std::to_string(boards - 1)).c_str());
  if (fx2 && !board.fx2_ok)
    say("an FX2 controller without firmware is attached (bus %u, port %s): the board's firmware "
        "has not been loaded (-x counts it as a board)",
        fx2->bus, fx2->port_path.c_str());
  else if (boards == 0 && !fx2)
    say("nothing that looks like a board is attached; quarn_info lists what is");
  // Reading a serial string takes an opened device in libusb, so a board this user may not open
  // can be the one sought and still not match.
  if (denied && !board.serial.empty())
    print_access_hint();
}

}  // namespace

void print_access_hint()
{
  say("this user may not open the board");
  for (const std::string& line : quarn_access_hint())
    say("%s", line.c_str());
}

int open_board(quarn_board& b, const board_choice& board)
{
  libusb_context* ctx = b.context();
  std::string which = board.serial.empty()
                          ? "board " + std::to_string(board.nth)
                          : "the board with serial '" + quarn_printable(board.serial) + "'";
  libusb_device* dev = board.serial.empty()
                           ? quarn_find_device(board.nth, board.fx2_ok, ctx)
                           : quarn_find_device_by_serial(board.serial.c_str(), board.fx2_ok, ctx);
  if (!dev) {
    if (board.serial.empty())
      say("no board found at index %d", board.nth);
    else
      say("no board has serial '%s'", quarn_printable(board.serial).c_str());
    explain_missing(ctx, board);
    return EXIT_NO_BOARD;
  }
  int err = b.open(dev, board.interface, board.altinterface);
  if (err < 0) {
    say("cannot open %s with interface %d, alternate setting %d", which.c_str(), board.interface,
        board.altinterface);
    if (err == LIBUSB_ERROR_ACCESS)
      print_access_hint();
    return EXIT_BOARD_SETUP;
  }
  if (!send_requests(b.handle(), board.requests)) {
    // The board is already open here, so this path has to close it to keep the promise that a
    // status other than EXIT_OK leaves it closed.
    b.close_board();
    return EXIT_BOARD_SETUP;
  }
  return EXIT_OK;
}

int run_stream(const board_choice& board, const stream_settings& stream, bool input,
               const std::function<int(quarn_stream& s)>& body)
{
  quarn_board b(start_libusb());
  if (!b.context())
    return EXIT_BOARD_SETUP;
  int status = open_board(b, board);
  if (status != EXIT_OK)
    return status;
  // The settings were checked before the board was opened.
  std::unique_ptr<quarn_stream> s =
      quarn_stream::make(*b.fusb(), input, stream.endpoint, stream.block_size, stream.nblocks);
  if (!s)
    return EXIT_BOARD_SETUP;
  if (!s->start()) {
    say("cannot start the stream on endpoint %d", stream.endpoint);
    return EXIT_BOARD_SETUP;
  }
  status = body(*s);
  s->stop();
  return status;
}

}  // namespace board_tool
