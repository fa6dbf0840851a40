// Texts about a board for the people who use it: what to do when this
// user may not open it, its USB speed, the serials present.

#include <quarn/quarn_prims.h>

#include <sys/stat.h>

// Builds texts from what the caller passes in, with no state shared between the functions; only
// the access hint looks at the system, by checking whether a udev rules file exists. That hint is
// two lines: the first depends on whether a file was found, the second is the same either way.
std::vector<std::string> quarn_access_hint()
{
  // Where udev reads rules from: the package's, a hand-installed copy.
  static const char* const RULES[] = {
    "/etc/udev/rules.d/60-quarn.rules",
    "/run/udev/rules.d/60-quarn.rules",
    "/usr/lib/udev/rules.d/60-quarn.rules",
    "/lib/udev/rules.d/60-quarn.rules",
  };
  const char* installed = nullptr;
  struct stat st;
  // The first path that exists wins and the later ones are not looked up; a path that stat cannot
  // reach counts as absent.
  for (const char* path : RULES)
    if (!installed && stat(path, &st) == 0)
      installed = path;
  std::vector<std::string> lines;
  if (installed) {
    lines.push_back(std::string("the udev rules are installed (") + installed +
                    "): if the board was plugged in before they came, re-plug it");
  }
  else {
    lines.push_back("the udev rules that give access (60-quarn.rules) are not installed: install "
                    "the libquarn0 package, or copy host/udev/60-quarn.rules from the source to "
                    "/etc/udev/rules.d/ and re-plug the board");
  }
  lines.push_back("they give access to the user logged in at the machine and to group plugdev "
                  "(sudo usermod -aG plugdev $USER, then log in again); or run as root");
  return lines;
}

const char* quarn_speed_text(int libusb_speed)
{
  switch (libusb_speed) {
  case LIBUSB_SPEED_LOW: return "low speed (1.5 Mb/s)";
  case LIBUSB_SPEED_FULL: return "full speed (12 Mb/s)";
  case LIBUSB_SPEED_HIGH: return "high speed (480 Mb/s)";
  case LIBUSB_SPEED_SUPER: return "super speed (5 Gb/s)";
  case LIBUSB_SPEED_SUPER_PLUS: return "super speed plus (10 Gb/s)";
  default: return "unknown speed";
  }
}

std::string quarn_serials_present(const std::vector<quarn_board_info>& boards)
{
  std::string serials;
  for (const quarn_board_info& b : boards) {
    if (b.fx2)
      continue;
    // The open error is tested first: a board that could not be opened has an empty serial too,
    // and would otherwise be listed as having none. Escaping keeps control bytes off the terminal,
    // so a newline in a serial shows as \x0a. A board with serial A1 and one without at port 1-2
    // give "A1, (port 1-2: none)".
    std::string serial = b.open_error ? "(port " + b.port_path + ": cannot be opened to read it)"
                         : b.serial.empty() ? "(port " + b.port_path + ": none)"
                                            : quarn_printable(b.serial);
    serials += (serials.empty() ? "" : ", ") + serial;
  }
  return serials;
}
