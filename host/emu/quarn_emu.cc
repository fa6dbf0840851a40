// quarn_emu: runs a command against emulated boards on an emulated USB bus.
//   quarn_emu [options] -- COMMAND [ARGS...]
// The exit status is the command's (128 + the signal if a signal ended it).

#include "usb_emu.h"

#include <quarn/quarn_ids.h>

#include "size_arg.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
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
          "  -s SERIAL[,SERIAL]   the boards' serial numbers (default QE0000, QE0001, ...);\n"
          "                       \\xHH is byte HH, \\\\ a backslash, and a single - no\n"
          "                       serial string at all\n"
          "  -P N                 board N's device node refuses this user (EACCES)\n"
          "  -O FILE              write what board 0 receives on endpoint 2 to FILE, as\n"
          "                       it comes\n"
          "  -p counting|sequence what the boards stream: the counting test pattern\n"
          "                       (default) or a 32-bit sequence number per 4 bytes\n"
          "  -p tone:HZ[,AMPLITUDE]\n"
          "                       a tone HZ from the centre (k and M suffixes; below it\n"
          "                       when negative), AMPLITUDE of full scale (default 0.5),\n"
          "                       as CS16 samples (I then Q) at the rate of -R, which it\n"
          "                       needs\n"
          "  -p file:PATH         the CS16 samples of PATH, looped\n"
          "  -p loopback          what a board takes on endpoint 2, played back on\n"
          "                       endpoint 6 from when it first plays it (needs -R)\n"
          "  -A REQ=HEXBYTES      vendor IN request REQ answers with these bytes\n"
          "  -L BYTES             board 0 loses one 512-byte packet at this stream byte\n"
          "  -S BYTES             board 0 stalls its IN endpoint at this stream byte\n"
          "  -D BYTES             board 0 disconnects at this stream byte\n"
          "  -W N@MS[,N@MS]       board 0's Nth input submission (0 the first) returns\n"
          "                       only after MS milliseconds, as when the process is not\n"
          "                       run in the middle of it; the board goes on meanwhile\n"
          "                       (up to four of them)\n"
          "  -T never|stall|error[@N]\n"
          "                       board 0's output endpoint takes nothing (its transfers\n"
          "                       never complete), stalls, or fails with a transaction\n"
          "                       error, from its Nth transfer on (default 0)\n"
          "  -R BYTES             the boards work in real time at this many bytes per\n"
          "                       second: input is produced whether or not it is read,\n"
          "                       and lost when the FIFO is full; output is played at\n"
          "                       that rate (-S and -D then do not apply)\n"
          "  -F BYTES             the size of each real-time FIFO (default 16K)\n"
          "  -B BYTES             the real-time bus's bytes per second (default 53248000,\n"
          "                       USB 2.0's bulk rate); a faster one makes the boards\n"
          "                       report SuperSpeed (up to 500000000) or SuperSpeed+\n"
          "  -H                   each board behind a host controller of its own; without\n"
          "                       it, all the boards share one bus's time, as both\n"
          "                       directions of a board always do\n"
          "  -M MIB               the kernel's usbfs memory for transfers, as\n"
          "                       usbcore's usbfs_memory_mb gives it (default 16; 0: none)\n"
          "  -h, --help           this text\n"
          "BYTES take K, M and G suffixes.  The exit status is COMMAND's.  In real time,\n"
          "each board that streamed says at the end what it lost, what it produced that\n"
          "the host never took, and how often its output ran dry.  SIGINT, SIGTERM and\n"
          "SIGHUP sent to quarn_emu are passed on to COMMAND.\n",
          PROG);
}

int bad_usage(const std::string& what)
{
  fprintf(stderr, "%s: %s\n", PROG, what.c_str());
  usage(stderr);
  return 2;
}

// Two hex digits at `s` as a byte, in *out; false when they are not two.
bool hex_byte(const char* s, char* out)
{
  if (!isxdigit(static_cast<unsigned char>(s[0])) || !isxdigit(static_cast<unsigned char>(s[1])))
    return false;
  *out = static_cast<char>(strtol(std::string(s, 2).c_str(), nullptr, 16));
  return true;
}

// A serial with \xHH escapes decoded: devices may send any byte.
bool parse_serial(const std::string& s, std::string* out)
{
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out->push_back('\\');
      i++;
      continue;
    }
    char c;
    if (i + 3 >= s.size() || s[i + 1] != 'x' || !hex_byte(&s[i + 2], &c))
      return false;
    out->push_back(c);
    i += 3;
  }
  return true;
}

// -T: never, stall or error, with @N the transfers that pass first.
bool parse_out_fault(const std::string& s, quarn_test::usb_fault* f)
{
  size_t at = s.find('@');
  std::string kind = s.substr(0, at);
  uint64_t after = 0;
  if (at != std::string::npos && (!parse_size(s.substr(at + 1).c_str(), &after) || after > 1u << 30))
    return false;
  *f = quarn_test::usb_fault();
  if (kind == "never")
    f->never_complete = true;
  else if (kind == "stall")
    f->urb_status = -EPIPE;
  else if (kind == "error")
    f->urb_status = -EPROTO;
  else
    return false;
  f->after = static_cast<int>(after);
  return true;
}

// An option's comma-separated items (one, empty, for an empty list).
std::vector<std::string> items_of(const std::string& list)
{
  std::vector<std::string> items;
  for (size_t at = 0; at <= list.size();) {
    size_t comma = std::min(list.find(',', at), list.size());
    items.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return items;
}

// -W: N@MS, comma-separated.
bool parse_slow_submissions(const std::string& list, quarn_test::stream_faults::slow_submission* out)
{
  std::vector<std::string> items = items_of(list);
  if (items.size() > quarn_test::stream_faults::SLOW_SUBMISSIONS)
    return false;
  for (size_t k = 0; k < items.size(); k++) {
    size_t sign = items[k].find('@');
    uint64_t n = 0, ms = 0;
    if (sign == std::string::npos || !parse_size(items[k].substr(0, sign).c_str(), &n) ||
        !parse_size(items[k].substr(sign + 1).c_str(), &ms) || ms > 60000)
      return false;
    out[k].index = n;
    out[k].takes = std::chrono::milliseconds(ms);
  }
  return true;
}

bool parse_answer(const char* s, std::pair<uint8_t, std::string>* out)
{
  const char* eq = strchr(s, '=');
  if (!eq)
    return false;
  uint64_t req;
  if (!parse_size(std::string(s, eq).c_str(), &req) || req > 0xff)
    return false;
  std::string hex = eq + 1, bytes;
  if (hex.size() % 2)
    return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char c;
    if (!hex_byte(&hex[i], &c))
      return false;
    bytes.push_back(c);
  }
  *out = {static_cast<uint8_t>(req), bytes};
  return true;
}

// What a board in real time lost, and where, as one line for each
// direction that streamed.
void report_realtime(size_t board, const quarn_test::realtime_report& r)
{
  auto places = [](const std::vector<uint64_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < 10; i++)
      s += (i ? ", " : "") + std::to_string(v[i]);
    if (v.size() > 10)
      s += ", ...";
    return s;
  };
  if (r.produced > 0) {
    // Lost is what fell into holes of the stream; what the board made
    // after the host had stopped taking its data, or still held, is
    // neither lost nor delivered.
    uint64_t untaken = r.produced - r.delivered - r.lost;
    fprintf(stderr, "%s: board %zu produced %llu bytes", PROG, board,
            static_cast<unsigned long long>(r.produced));
    if (untaken > 0)
      fprintf(stderr, ", %llu of them never taken by the host (it had stopped reading)",
              static_cast<unsigned long long>(untaken));
    fprintf(stderr, ", lost %llu", static_cast<unsigned long long>(r.lost));
    if (r.hole_count > 0)
      fprintf(stderr, " at %llu place%s, after stream byte %s",
              static_cast<unsigned long long>(r.hole_count), r.hole_count == 1 ? "" : "s",
              places(r.losses).c_str());
    fputc('\n', stderr);
  }
  if (r.played > 0 || r.dry_count > 0) {
    fprintf(stderr, "%s: board %zu played %llu bytes, ran dry %llu time%s", PROG, board,
            static_cast<unsigned long long>(r.played), static_cast<unsigned long long>(r.dry_count),
            r.dry_count == 1 ? "" : "s");
    if (r.dry_count > 0)
      fprintf(stderr, ", after byte %s", places(r.dry_spells).c_str());
    fputc('\n', stderr);
  }
}

// Board 0's OUT data into `path`, emptied first, as it comes; false, said,
// when it cannot be.
bool receive_into(quarn_test::emulated_bus& bus, const std::string& path)
{
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  char* full = fd >= 0 ? realpath(path.c_str(), nullptr) : nullptr;
  if (fd >= 0)
    close(fd);
  const std::string testbed = bus.devices()[0]->received_file();
  bool ok = full && (unlink(testbed.c_str()) == 0 || errno == ENOENT) &&
            symlink(full, testbed.c_str()) == 0;
  free(full);
  if (!ok)
    fprintf(stderr, "%s: cannot write %s: %s\n", PROG, path.c_str(), strerror(errno));
  return ok;
}

// The stop signals, which go on to the command, and the command's end:
// waited for, not handled, and blocked in every thread from the start.
sigset_t waited_signals()
{
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
    sigaddset(&set, sig);
  return set;
}

// Waits for the command to end; the status waitpid gives.  A stop signal
// that the terminal sent (Ctrl-C) went to the whole foreground group, the
// command with it: only one that another process sent to quarn_emu (kill)
// is passed on.
int wait_for_command(pid_t pid, const sigset_t& waited)
{
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&waited, &info);
    if (sig < 0)
      continue;  // EINTR
    int wstatus;
    if (sig == SIGCHLD) {
      if (waitpid(pid, &wstatus, WNOHANG) == pid)
        return wstatus;
    }
    else if (info.si_code != SI_KERNEL) {
      kill(pid, sig);
    }
  }
}

// What the command line asks for.
struct emu_options {
  uint64_t boards = 1;
  bool fx2 = false;
  bool own_buses = false;
  std::vector<std::string> serials;
  long denied = -1;
  std::string received_file;
  quarn_test::stream_kind kind = quarn_test::stream_kind::counting16;
  std::string signal_file;
  double tone_hz = 0, tone_amplitude = 0.5;
  std::vector<std::pair<uint8_t, std::string>> answers;
  quarn_test::stream_faults faults;
  quarn_test::usb_fault out_fault;
  bool has_out_fault = false;
  uint64_t rate = 0, fifo = 16384, bus_rate = quarn_test::USB2_BUS_RATE;
  uint64_t usbfs_mb = 16;
};

// A frequency: a number, signed, with k or M for thousands or millions.
bool parse_hz(const char* text, double* out)
{
  char* end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  if (end == text || errno)
    return false;
  if (*end == 'k')
    v *= 1e3, end++;
  else if (*end == 'M')
    v *= 1e6, end++;
  *out = v;
  return *end == '\0' && std::isfinite(v);
}

// -p's argument into *o; -1 when it is one, else the exit status.
int parse_stream(const char* arg, emu_options* o)
{
  using quarn_test::stream_kind;
  const std::string a = arg;
  if (a == "counting") {
    o->kind = stream_kind::counting16;
  }
  else if (a == "sequence") {
    o->kind = stream_kind::sequence32;
  }
  else if (a == "loopback") {
    o->kind = stream_kind::loopback;
  }
  else if (a.rfind("tone:", 0) == 0) {
    std::string hz = a.substr(5), amplitude;
    size_t comma = hz.find(',');
    if (comma != std::string::npos)
      amplitude = hz.substr(comma + 1), hz.resize(comma);
    bool ok = parse_hz(hz.c_str(), &o->tone_hz);
    if (ok && !amplitude.empty()) {
      char* end = nullptr;
      o->tone_amplitude = strtod(amplitude.c_str(), &end);
      ok = *end == '\0' && o->tone_amplitude > 0 && o->tone_amplitude <= 1;
    }
    if (!ok)
      return bad_usage("-p tone needs HZ[,AMPLITUDE], AMPLITUDE above 0 and at most 1, not '" +
                       a.substr(5) + "'");
    o->kind = stream_kind::tone;
  }
  else if (a.rfind("file:", 0) == 0) {
    // The command's engine opens it, wherever the command runs.
    char* full = realpath(a.c_str() + 5, nullptr);
    struct stat st;
    bool ok = full && stat(full, &st) == 0 && S_ISREG(st.st_mode);
    std::string path = full ? full : a.substr(5);
    free(full);
    if (!ok)
      return bad_usage("-p file: cannot read '" + a.substr(5) + "'");
    if (st.st_size == 0 || st.st_size % 4 != 0)
      return bad_usage("-p file: '" + a.substr(5) + "' is not CS16 samples (its size is not a "
                       "whole number of 4-byte samples)");
    o->kind = stream_kind::file;
    o->signal_file = path;
  }
  else {
    return bad_usage("-p takes counting, sequence, tone:HZ[,AMPLITUDE], file:PATH or loopback, "
                     "not '" + a + "'");
  }
  return -1;
}

// Fills *o from the command line; -1 when the command may run (it is
// argv[optind] on), else the exit status.
int parse_options(int argc, char** argv, emu_options* o)
{
  int c;
  opterr = 0;
  static const option longs[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  while ((c = getopt_long(argc, argv, "+:b:xs:P:O:p:A:L:S:D:W:T:R:F:B:HM:h", longs, nullptr)) != -1) {
    uint64_t v = 0;
    if (strchr("bPLSDRFBM", c) && !parse_size(optarg, &v))
      return bad_usage(std::string("-") + static_cast<char>(c) + " needs a number, not '" +
                       optarg + "'");
    switch (c) {
    case 'b':
      if (v > 90)
        return bad_usage("at most 90 boards");
      o->boards = v;
      break;
    case 'x':
      o->fx2 = true;
      break;
    case 'H':
      o->own_buses = true;
      break;
    case 's':
      for (const std::string& item : items_of(optarg)) {
        std::string serial;
        if (!parse_serial(item, &serial))
          return bad_usage(std::string("-s: a bad \\x escape in '") + optarg + "'");
        o->serials.push_back(serial);
      }
      break;
    case 'T':
      if (!parse_out_fault(optarg, &o->out_fault))
        return bad_usage(std::string("-T takes never, stall or error, with @N, not '") + optarg +
                         "'");
      o->has_out_fault = true;
      break;
    case 'P':
      o->denied = static_cast<long>(v);
      break;
    case 'O':
      o->received_file = optarg;
      break;
    case 'p':
      if (int r = parse_stream(optarg, o); r >= 0)
        return r;
      break;
    case 'A': {
      std::pair<uint8_t, std::string> a;
      if (!parse_answer(optarg, &a))
        return bad_usage(std::string("-A needs REQ=HEXBYTES, not '") + optarg + "'");
      o->answers.push_back(a);
      break;
    }
    case 'L':
      o->faults.lose_packet_at = v;
      break;
    case 'S':
      o->faults.stall_at = v;
      break;
    case 'D':
      o->faults.vanish_at = v;
      break;
    case 'W':
      if (!parse_slow_submissions(optarg, o->faults.slow))
        return bad_usage(std::string("-W needs N@MS[,N@MS...], four at most, MS up to 60000, "
                                     "not '") + optarg + "'");
      break;
    case 'R':
      if (v == 0)
        return bad_usage("-R needs a rate above 0");
      o->rate = v;
      break;
    case 'B':
      if (v < 512)
        return bad_usage("-B needs at least 512 bytes per second");
      o->bus_rate = v;
      break;
    case 'F':
      if (v == 0 || v > (1u << 30))
        return bad_usage("-F needs a FIFO size from 1 byte to 1G");
      o->fifo = v;
      break;
    case 'M':
      if (v > 1u << 20)
        return bad_usage("-M needs at most 1048576 MiB");
      o->usbfs_mb = v;
      break;
    case 'h':
      usage(stdout);
      return 0;
    case ':':
      return bad_usage(std::string("option -") + static_cast<char>(optopt) + " needs an argument");
    default:
      return bad_usage(optopt ? std::string("unknown option -") + static_cast<char>(optopt)
                              : std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind >= argc)
    return bad_usage("no command to run");
  if ((o->kind == quarn_test::stream_kind::tone || o->kind == quarn_test::stream_kind::loopback) &&
      o->rate == 0)
    return bad_usage(std::string("-p ") +
                     (o->kind == quarn_test::stream_kind::tone ? "tone" : "loopback") +
                     " needs -R: a board in real time, whose rate gives the samples' rate");
  return -1;
}

// The boards that `o` asks for, on `bus`.
void set_up_bus(quarn_test::emulated_bus& bus, const emu_options& o)
{
  bus.set_usbfs_memory_parameter(static_cast<unsigned>(o.usbfs_mb));
  for (uint64_t i = 0; i < o.boards; i++) {
    quarn_test::emulated_device& d = bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
    char serial[16];
    snprintf(serial, sizeof(serial), "QE%04u", static_cast<unsigned>(i));
    d.set_string(1, "libquarn emulator");
    d.set_string(2, "emulated board");
    // "-" leaves the board without a serial string.
    if (i >= o.serials.size() || o.serials[i] != "-")
      d.set_string(3, i < o.serials.size() ? o.serials[i] : serial);
    if (static_cast<long>(i) == o.denied)
      setenv("QUARN_EMU_DENY_OPEN", d.node().c_str(), 1);  // for the preload the command inherits
    if (o.kind == quarn_test::stream_kind::tone)
      d.play_tone(o.tone_hz, o.tone_amplitude, static_cast<double>(o.rate) / 4);
    else if (o.kind == quarn_test::stream_kind::file)
      d.play_file(o.signal_file);
    else if (o.kind == quarn_test::stream_kind::loopback)
      d.play_loopback();
    else
      d.set_stream(o.kind);
    for (const auto& a : o.answers)
      d.answer_vendor_in(a.first, a.second);
    if (i == 0)
      d.set_stream_faults(o.faults);
    if (i == 0 && o.has_out_fault)
      d.bulk_out_fault(o.out_fault);
    if (o.rate)
      d.set_realtime(o.rate, static_cast<size_t>(o.fifo), o.bus_rate);
    d.set_own_bus(o.own_buses);
    bus.set_speed(d, quarn_test::emulated_bus::speed_carrying(o.bus_rate));
  }
  if (o.fx2)
    bus.add(FX2_VENDOR_ID, FX2_PRODUCT_ID);
}

// Runs the command `argv` to its end with the signal mask `before`:
// its wait status, or -1 when it could not be started.
int run_command(char** argv, const sigset_t& before, const sigset_t& waited)
{
  // Ctrl-C, SIGTERM and SIGHUP end the command, not quarn_emu: the bus
  // must stay up until the command has finished with it.  Those that
  // come before the command runs wait for it.
  pid_t pid = fork();
  if (pid == 0) {
    // The command takes the stop signals as it would by itself, also when
    // quarn_emu was started in the background (which ignores SIGINT).
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    execvp(argv[0], argv);
    fprintf(stderr, "%s: cannot run %s: %s\n", PROG, argv[0], strerror(errno));
    _exit(127);
  }
  if (pid < 0) {
    perror(PROG);
    return -1;
  }
  return wait_for_command(pid, waited);
}

}  // namespace

int main(int argc, char** argv)
{
  quarn_test::run_under_umockdev(argc, argv);
  // Before any thread starts (the bus's), so that every thread has them
  // blocked.
  const sigset_t waited = waited_signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &waited, &before);

  emu_options o;
  int status = parse_options(argc, argv, &o);
  if (status >= 0)
    return status;

  // The bus goes (and umockdev's thread with it) before anything else is
  // done: its descriptors are not this process's to reuse meanwhile.
  int wstatus;
  {
    quarn_test::emulated_bus bus;
    set_up_bus(bus, o);
    // What board 0 receives goes to -O's file as it comes: the testbed's
    // file, which goes with the bus, stands for it.
    if (o.boards > 0 && !o.received_file.empty() && !receive_into(bus, o.received_file))
      return 1;
    wstatus = run_command(argv + optind, before, waited);
    if (wstatus < 0)
      return 1;
    if (o.rate)
      for (size_t i = 0; i < o.boards; i++)
        report_realtime(i, bus.devices()[i]->realtime());
  }
  if (WIFSIGNALED(wstatus))
    return 128 + WTERMSIG(wstatus);
  return WEXITSTATUS(wstatus);
}
