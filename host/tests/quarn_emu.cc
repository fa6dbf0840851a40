// quarn_emu: runs a command against emulated boards on an emulated USB bus.
//   quarn_emu [options] -- COMMAND [ARGS...]
// The exit status is the command's (128 + the signal if a signal ended it).

#include "usb_emu.h"

#include <quarn/quarn_ids.h>

#include "size_arg.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const char* const PROG = "quarn_emu";

void usage(FILE* f)
{
  fprintf(f,
          "usage: %s [options] -- COMMAND [ARGS...]\n"
          "Runs COMMAND with emulated boards on an emulated USB bus (umockdev).\n"
          "The boards answer vendor requests and stream on endpoint 6 IN.\n"
          "\n"
          "  -b N                 number of boards (default 1)\n"
          "  -x                   add an FX2 controller without firmware after them\n"
          "  -p counting|sequence what the boards stream: the counting test pattern\n"
          "                       (default) or a 32-bit sequence number per 4 bytes\n"
          "  -A REQ=HEXBYTES      vendor IN request REQ answers with these bytes\n"
          "  -L BYTES             board 0 loses one 512-byte packet at this stream byte\n"
          "  -S BYTES             board 0 stalls its IN endpoint at this stream byte\n"
          "  -D BYTES             board 0 disconnects at this stream byte\n"
          "  -h                   this text\n"
          "BYTES take K, M and G suffixes.  The exit status is COMMAND's.\n",
          PROG);
}

// Returns 2 so that main can hand it straight back as the exit status. The message and the usage
// text both go to stderr; only -h prints the usage on stdout.
int bad_usage(const std::string& what)
{
  fprintf(stderr, "%s: %s\n", PROG, what.c_str());
  usage(stderr);
  return 2;
}

// Splits s at the first '=': "129=12ff" gives request 129 and the two bytes 0x12 and 0xff. Nothing
// after the '=' is accepted and gives an empty answer. *out is written only on success, so a
// failed parse leaves the caller's pair as it was.
bool parse_answer(const char* s, std::pair<uint8_t, std::string>* out)
{
  const char* eq = strchr(s, '=');
  if (!eq)
    return false;
  uint64_t req;
  // A request number is one byte on the wire; a larger one is refused here because the cast below
  // would silently narrow it, 0x181 to 0x81.
  if (!parse_size(std::string(s, eq).c_str(), &req) || req > 0xff)
    return false;
  std::string hex = eq + 1, bytes;
  if (hex.size() % 2)
    return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end;
    std::string pair = hex.substr(i, 2);
    long v = strtol(pair.c_str(), &end, 16);
    // strtol stops at the first character that is not a hex digit, so "1g" leaves end at the 'g'
    // and the whole argument is refused.
    if (*end)
      return false;
    bytes.push_back(static_cast<char>(v));
  }
  *out = {static_cast<uint8_t>(req), bytes};
  return true;
}

}  // namespace

int main(int argc, char** argv)
{
  quarn_test::run_under_umockdev(argc, argv);

  uint64_t boards = 1;
  bool fx2 = false;
  quarn_test::stream_kind kind = quarn_test::stream_kind::counting16;
  std::vector<std::pair<uint8_t, std::string>> answers;
  quarn_test::stream_faults faults;

  int c;
  // getopt's own messages are turned off; bad_usage reports instead, from the ':' and default
  // cases.
  opterr = 0;
  // The leading '+' stops parsing at the first argument that is not an option, so options meant
  // for COMMAND are left alone. The ':' after it makes a missing argument come back as ':' rather
  // than '?', which lets the two errors have different messages.
  while ((c = getopt(argc, argv, "+:b:xp:A:L:S:D:h")) != -1) {
    uint64_t v = 0;
    // The options that take a number are parsed here once, so their cases below can use v
    // directly. For the others v stays 0 and is not read.
    if (strchr("bLSD", c) && !parse_size(optarg, &v))
      return bad_usage(std::string("-") + static_cast<char>(c) + " needs a number, not '" +
                       optarg + "'");
    switch (c) {
    case 'b':
      // Zero passes: "-b 0 -x" gives a bus with only the FX2 controller, and the stream faults
      // then apply to nothing.
      if (v > 90)
        return bad_usage("at most 90 boards");
      boards = v;
      break;
    case 'x':
      fx2 = true;
      break;
    case 'p':
      if (strcmp(optarg, "counting") == 0)
        kind = quarn_test::stream_kind::counting16;
      else if (strcmp(optarg, "sequence") == 0)
        kind = quarn_test::stream_kind::sequence32;
      else
        return bad_usage(std::string("-p takes counting or sequence, not '") + optarg + "'");
      break;
    case 'A': {
      std::pair<uint8_t, std::string> a;
      if (!parse_answer(optarg, &a))
        return bad_usage(std::string("-A needs REQ=HEXBYTES, not '") + optarg + "'");
      answers.push_back(a);
      break;
    }
    case 'L':
      faults.lose_packet_at = v;
      break;
    case 'S':
      faults.stall_at = v;
      break;
    case 'D':
      faults.vanish_at = v;
      break;
    case 'h':
      usage(stdout);
      return 0;
    case ':':
      return bad_usage(std::string("option -") + static_cast<char>(optopt) + " needs an argument");
    default:
      return bad_usage(std::string("unknown option -") + static_cast<char>(optopt));
    }
  }
  // getopt has stepped over a "--", so argv[optind] is the command itself.
  if (optind >= argc)
    return bad_usage("no command to run");

  quarn_test::emulated_bus bus;
  for (uint64_t i = 0; i < boards; i++) {
    quarn_test::emulated_device& d = bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
    d.set_stream(kind);
    for (const auto& a : answers)
      d.answer_vendor_in(a.first, a.second);
    if (i == 0)
      d.set_stream_faults(faults);
  }
  if (fx2)
    bus.add(FX2_VENDOR_ID, FX2_PRODUCT_ID);

  // Ctrl-C reaches the command through the terminal's process group; the
  // bus must stay up until the command has finished with it.
  signal(SIGINT, SIG_IGN);
  // Both signals are ignored before the fork, so there is no moment when the child runs and a
  // signal could end this process and take the bus with it.
  signal(SIGTERM, SIG_IGN);
  pid_t pid = fork();
  if (pid == 0) {
    // An ignored signal stays ignored across execvp, so without these two lines the command could
    // not be stopped by Ctrl-C.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execvp(argv[optind], argv + optind);
    fprintf(stderr, "%s: cannot run %s: %s\n", PROG, argv[optind], strerror(errno));
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent; 127 is the shell's status for a command not found.
    _exit(127);
  }
  if (pid < 0) {
    perror(PROG);
    return 1;
  }
  int wstatus;
  // A wait interrupted by a signal handler is repeated; another failure gives 1.
  while (waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR)
      return 1;
  // For example, a command killed by SIGKILL (9) gives 137, as a shell would report it.
  if (WIFSIGNALED(wstatus))
    return 128 + WTERMSIG(wstatus);
  return WEXITSTATUS(wstatus);
}
