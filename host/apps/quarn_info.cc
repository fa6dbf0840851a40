// quarn_info: lists the boards on the bus, and FX2 controllers that still
// wait for their firmware, with what -n and -s take to choose them.

#include "board_tool.h"

#include <string>
#include <unistd.h>
#include <vector>

using namespace board_tool;

namespace {

void usage(FILE* f)
{
  fprintf(f,
          "usage: %s [options]\n"
          "Lists every board on the USB bus, and every FX2 controller without firmware:\n"
          "the index that -n takes, bus, port path and address, USB ID, speed, and the\n"
          "manufacturer, product and serial strings.\n"
          "\n"
          "  -n, --index N         only board N\n"
          "  -s, --serial SERIAL   only the board with this serial number\n"
          "  -h, --help            this text\n"
          "      --version         the version\n"
          "\n"
          "The strings are the device's own: control characters and bytes outside\n"
          "printable ASCII show escaped (\\x1b), a backslash as \\\\.  -s matches the\n"
          "string as the device sends it.\n"
          "\n"
          "Exit status: 0 at least one board listed, 2 bad usage, 3 no board found,\n"
          "4 libusb could not start.\n",
          program());
}

// A device's string, safe for the terminal.
std::string quoted(const std::string& s)
{
  // An empty string shows as (none) without quotes, so it can't be mistaken for a device that
  // really sends "(none)", which is printed inside them.
  return s.empty() ? "(none)" : "\"" + quarn_printable(s) + "\"";
}

// The first line needs no access to the device's strings; the second gives either those strings
// or, when open_error is set, the reason they are absent.
void print_board(const quarn_board_info& b)
{
  if (b.fx2)
    printf("FX2 controller without firmware (counts as board %d with -x):", b.index_with_fx2);
  else
    printf("board %d:", b.index);
  printf(" bus %03u, port %s, address %03u, ID %s, %s\n", b.bus, b.port_path.c_str(), b.address,
         quarn_usb_id(b).c_str(), quarn_speed_text(b.speed));
  if (b.open_error == LIBUSB_ERROR_ACCESS) {
    printf("  this user may not open it\n");
    for (const std::string& line : quarn_access_hint())
      printf("  %s\n", line.c_str());
  }
  else if (b.open_error) {
    printf("  cannot open it: %s\n", quarn_usb_error_text(b.open_error));
  }
  else
    printf("  manufacturer %s, product %s, serial %s\n", quoted(b.manufacturer).c_str(),
           quoted(b.product).c_str(), quoted(b.serial).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
  keep_standard_descriptors();
  // Set ahead of the parsing, because usage() puts program() into its text.
  set_program("quarn_info");
  board_choice only;
  // The stream is null because "n:s:" lists no stream option, and with no options of its own the
  // tool answers whatever reaches the callback with the usage status.
  int status = parse_command_line(argc, argv, "n:s:", usage, &only, nullptr,
                                  [](int, const char*) { return EXIT_USAGE; });
  if (status >= 0)
    return status;
  const bool chosen = only.chosen;

  libusb_context* ctx = start_libusb();
  if (!ctx)
    return EXIT_BOARD_SETUP;
  std::vector<quarn_board_info> found;
  int n = quarn_list_boards(ctx, &found);
  // Nothing below uses the context, so releasing it here covers the failure return as well.
  quarn_deinit(ctx);
  if (n < 0)
    return EXIT_NO_BOARD;

  int boards = 0, fx2s = 0;
  for (const quarn_board_info& b : found) {
    // A serial takes precedence over the index and is compared unescaped. An FX2 without firmware
    // never matches a choice, so it is listed only when neither -n nor -s is given.
    bool wanted = !chosen || (only.serial.empty() ? !b.fx2 && b.index == only.nth
                                                  : !b.fx2 && b.serial == only.serial);
    if (!wanted)
      continue;
    print_board(b);
    // Kept apart because an FX2 alone is no success: with boards 0 and fx2s 1 it is printed, yet
    // the status is EXIT_NO_BOARD.
    b.fx2 ? fx2s++ : boards++;
  }
  // The list leaves stdio's buffer before say() writes to standard error, which keeps the two in
  // order when both go to one place.
  fflush(stdout);
  if (boards > 0)
    return EXIT_OK;
  if (chosen && only.serial.empty())
    say("no board found at index %d", only.nth);
  else if (chosen)
    say("no board has serial '%s'", quarn_printable(only.serial).c_str());
  else if (fx2s > 0)
    say("no board found: the FX2 controller has no firmware yet; load the board's firmware "
        "into it first");
  else
    say("no board found: is it plugged in and powered?");
  return EXIT_NO_BOARD;
}
