#include "board_tool.h"

#include "size_arg.h"
#include "write_all.h"

#include <quarn/fusb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <getopt.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace board_tool {

namespace {

const char* s_program = "quarn";
const int STRICT = 0x100;  // getopt_long's code for --strict
const char* const UDEV_RULES = "60-quarn.rules";

// Set from a signal handler: a lock-free atomic is safe there.
std::atomic<int> s_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

void on_stop_signal(int sig)
{
  s_stop_signal.store(sig, std::memory_order_relaxed);
}

double now()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void vsay(FILE* f, const char* fmt, va_list ap)
{
  fprintf(f, "%s: ", s_program);
  vfprintf(f, fmt, ap);
  fputc('\n', f);
}

bool parse_request(const char* s, vendor_request* r)
{
  std::vector<std::string> parts;
  std::string text(s);
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    parts.push_back(text.substr(at, comma == std::string::npos ? comma : comma - at));
    if (comma == std::string::npos)
      break;
    at = comma + 1;
  }
  if (parts.size() < 3 || parts.size() > 4)
    return false;
  r->length = 0;
  int* fields[] = {&r->request, &r->value, &r->index, &r->length};
  const uint64_t max[] = {0xff, 0xffff, 0xffff, 4096};
  for (size_t i = 0; i < parts.size(); i++) {
    uint64_t v;
    if (!parse_size(parts[i].c_str(), &v) || v > max[i])
      return false;
    *fields[i] = static_cast<int>(v);
  }
  return true;
}

bool send_requests(libusb_device_handle* udh, const std::vector<vendor_request>& requests)
{
  for (const vendor_request& r : requests) {
    std::vector<unsigned char> data(static_cast<size_t>(r.length) + 1);
    int ret = write_cmd(udh, r.request, r.value, r.index, data.data(), r.length);
    if (ret < 0) {
      say("vendor request 0x%02x failed%s", r.request,
          ret == LIBUSB_ERROR_PIPE ? ": the board stalled it" : "");
      return false;
    }
    if (r.request & 0x80) {
      fprintf(stderr, "%s: request 0x%02x value 0x%04x index 0x%04x:", s_program, r.request,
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
  std::string serials;
  for (const quarn_board_info& b : found) {
    if (b.fx2) {
      fx2 = fx2 ? fx2 : &b;
      continue;
    }
    boards++;
    denied = denied || b.open_error == LIBUSB_ERROR_ACCESS;
    std::string serial = b.open_error ? "(port " + b.port_path + ": cannot be opened to read it)"
                         : b.serial.empty() ? "(port " + b.port_path + ": none)"
                                            : b.serial;
    serials += (serials.empty() ? "" : ", ") + serial;
  }
  if (!board.serial.empty() && boards > 0)
    say("serials present: %s", serials.c_str());
  else if (boards > 0)
    say("%d board%s attached, index 0%s; quarn_info lists them", boards, boards == 1 ? "" : "s",
        boards == 1 ? "" : (" to " + std::to_string(boards - 1)).c_str());
  if (fx2 && !board.fx2_ok)
    say("an FX2 controller without firmware is attached (bus %u, port %s): the board's firmware "
        "has not been loaded (-x counts it as a board)",
        fx2->bus, fx2->port_path.c_str());
  else if (boards == 0 && !fx2)
    say("nothing that looks like a board is attached; quarn_info lists what is");
  if (denied && !board.serial.empty())
    print_access_hint();
}

}  // namespace

void set_program(const char* name)
{
  s_program = name;
}

const char* program()
{
  return s_program;
}

void say(const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vsay(stderr, fmt, ap);
  va_end(ap);
}

std::string short_options(bool with_stream)
{
  return with_stream ? "n:s:xi:a:r:e:b:c:N:" : "n:s:xi:a:r:";
}

int parse_command_line(int argc, char** argv, const std::string& shorts, void (*usage)(FILE*),
                       board_choice* board, stream_settings* stream,
                       const std::function<int(int c, const char* arg)>& own,
                       size_t max_operands, std::vector<std::string>* operands)
{
  // --strict has no short form: its code is no option letter.
  const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {stream ? "strict" : nullptr, no_argument, nullptr, STRICT},
    {nullptr, 0, nullptr, 0},
  };
  // A leading ':' tells a missing argument from an unknown option.
  const std::string all = ":" + shorts + "h";
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, all.c_str(), long_options, nullptr)) != -1) {
    int status = board_option(c, optarg, board);
    if (status == -2 && stream)
      status = stream_option(c, optarg, stream);
    if (status == -2) {
      switch (c) {
      case 'h':
        usage(stdout);
        return EXIT_OK;
      case 'V':
        print_version();
        return EXIT_OK;
      case ':':
        say("option %s needs an argument", argv[optind - 1]);
        status = EXIT_USAGE;
        break;
      case '?':
        say("unknown option %s", argv[optind - 1]);
        status = EXIT_USAGE;
        break;
      default:
        status = own(c, optarg);
      }
    }
    if (status >= 0) {
      usage(stderr);
      return status;
    }
  }
  for (; optind < argc; optind++) {
    if (!operands || operands->size() >= max_operands) {
      say("unexpected argument '%s'", argv[optind]);
      usage(stderr);
      return EXIT_USAGE;
    }
    operands->push_back(argv[optind]);
  }
  return -1;
}

int board_option(int c, const char* arg, board_choice* board)
{
  switch (c) {
  case 'n':
    if (!parse_plain_int(arg, 0, 0x7fffffff, &board->nth)) {
      say("-n needs a board index (0, 1, ...), not '%s'", arg);
      return EXIT_USAGE;
    }
    board->serial.clear();
    board->chosen = true;
    return -1;
  case 's':
    if (!*arg) {
      say("-s needs a serial number");
      return EXIT_USAGE;
    }
    board->serial = arg;
    board->chosen = true;
    return -1;
  case 'x':
    board->fx2_ok = true;
    return -1;
  case 'i':
    if (!parse_plain_int(arg, 0, 255, &board->interface)) {
      say("-i needs an interface number from 0 to 255, not '%s'", arg);
      return EXIT_USAGE;
    }
    return -1;
  case 'a':
    if (!parse_plain_int(arg, 0, 255, &board->altinterface)) {
      say("-a needs an alternate setting from 0 to 255, not '%s'", arg);
      return EXIT_USAGE;
    }
    return -1;
  case 'r': {
    vendor_request r;
    if (!parse_request(arg, &r)) {
      say("-r needs REQ,VALUE,INDEX[,LENGTH] (8, 16, 16 bits, length up to 4096), not '%s'", arg);
      return EXIT_USAGE;
    }
    board->requests.push_back(r);
    return -1;
  }
  default:
    return -2;
  }
}

int stream_option(int c, const char* arg, stream_settings* stream)
{
  uint64_t v;
  switch (c) {
  case 'e':
    if (!parse_plain_int(arg, 0, 0x7fffffff, &stream->endpoint)) {
      say("-e needs an endpoint number, not '%s'", arg);
      return EXIT_USAGE;
    }
    return -1;
  case 'b':
    if (!parse_size(arg, &v) || v > 0x7fffffff) {
      say("-b needs a block size in bytes such as 4096 or 16K, not '%s'", arg);
      return EXIT_USAGE;
    }
    stream->block_size = static_cast<int>(v);
    return -1;
  case 'c':
    if (!parse_plain_int(arg, 1, 0x7fffffff, &stream->nblocks)) {
      say("-c needs a number of blocks, not '%s'", arg);
      return EXIT_USAGE;
    }
    return -1;
  case 'N':
    if (!parse_size(arg, &stream->limit) || stream->limit == 0) {
      say("-N needs a byte count such as 4096, 64K or 2G, not '%s'", arg);
      return EXIT_USAGE;
    }
    return -1;
  case STRICT:
    stream->strict = true;
    return -1;
  default:
    return -2;
  }
}

bool resolve_stream(stream_settings* stream)
{
  if (stream->block_size == 0)
    stream->block_size = fusb_sysconfig::default_block_size();
  if (stream->nblocks == 0 && stream->block_size > 0)
    stream->nblocks = std::max(1, fusb_sysconfig::default_buffer_size() / stream->block_size);
  std::string why =
      fusb_sysconfig::check_stream(stream->endpoint, stream->block_size, stream->nblocks);
  if (!why.empty())
    say("cannot stream: %s", why.c_str());
  return why.empty();
}

bool parse_plain_int(const char* s, int lo, int hi, int* out)
{
  if (!*s || strlen(s) > 10 || strspn(s, "0123456789") != strlen(s))
    return false;
  long long v = atoll(s);
  if (v < lo || v > hi)
    return false;
  *out = static_cast<int>(v);
  return true;
}

libusb_context* start_libusb()
{
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(sig, &sa, nullptr);
    sigaddset(&stops, sig);
  }
  // A closed output is seen as EPIPE, so the stream can be stopped cleanly.
  signal(SIGPIPE, SIG_IGN);

  // libusb's thread inherits the mask: the handler runs on this thread, so
  // a pipe closed by the same Ctrl-C is never seen before the signal.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  libusb_context* ctx = nullptr;
  quarn_one_time_init(&ctx);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  return ctx;
}

int stop_signal()
{
  return s_stop_signal.load(std::memory_order_relaxed);
}

void print_access_hint()
{
  say("this user may not use the board: install the udev rules (%s, see README)", UDEV_RULES);
  say("and re-plug the board, or join group plugdev, or run as root");
}

const char* speed_text(int libusb_speed)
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

int open_board(libusb_context* ctx, const board_choice& board, libusb_device_handle** udh)
{
  *udh = nullptr;
  std::string which = board.serial.empty() ? "board " + std::to_string(board.nth)
                                           : "the board with serial '" + board.serial + "'";
  libusb_device* dev = board.serial.empty()
                           ? quarn_find_device(board.nth, board.fx2_ok, ctx)
                           : quarn_find_device_by_serial(board.serial.c_str(), board.fx2_ok, ctx);
  if (!dev) {
    if (board.serial.empty())
      say("no board found at index %d", board.nth);
    else
      say("no board has serial '%s'", board.serial.c_str());
    explain_missing(ctx, board);
    return EXIT_NO_BOARD;
  }
  int err = quarn_try_open_interface(dev, board.interface, board.altinterface, udh);
  if (err < 0) {
    say("cannot open %s with interface %d, alternate setting %d", which.c_str(), board.interface,
        board.altinterface);
    if (err == LIBUSB_ERROR_ACCESS)
      print_access_hint();
    return EXIT_BOARD_SETUP;
  }
  if (!send_requests(*udh, board.requests)) {
    quarn_close_interface(*udh);
    *udh = nullptr;
    return EXIT_BOARD_SETUP;
  }
  return EXIT_OK;
}

int run_stream(const board_choice& board, const stream_settings& stream, bool input,
               const std::function<int(fusb_ephandle& ep)>& body)
{
  libusb_context* ctx = start_libusb();
  if (!ctx)
    return EXIT_BOARD_SETUP;
  libusb_device_handle* udh;
  int status = open_board(ctx, board, &udh);
  if (status == EXIT_OK) {
    status = EXIT_BOARD_SETUP;
    std::unique_ptr<fusb_devhandle> dev(fusb_sysconfig::make_devhandle(udh, ctx));
    std::unique_ptr<fusb_ephandle> ep(
        dev->make_ephandle(stream.endpoint, input, stream.block_size, stream.nblocks));
    if (ep && ep->start()) {
      status = body(*ep);
      ep->stop();
    }
    else if (ep) {
      say("cannot start the stream on endpoint %d", stream.endpoint);
    }
    ep.reset();
    dev.reset();
    quarn_close_interface(udh);
  }
  quarn_deinit(ctx);
  return status;
}

// ---- progress ----

progress::progress(uint64_t limit) : d_limit(limit), d_t0(now())
{
  if (!isatty(STDERR_FILENO))
    return;
  // A file, not a pipe: whatever is written meanwhile never blocks the
  // writer, however much libusb's own logging says.  Appended to, so that
  // emptying it after each look starts it afresh.
  int file = memfd_create("quarn-stderr", MFD_CLOEXEC);
  if (file < 0)
    return;
  int append = open(("/proc/self/fd/" + std::to_string(file)).c_str(),
                    O_WRONLY | O_APPEND | O_CLOEXEC);
  d_terminal = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (append < 0 || d_terminal < 0) {
    if (append >= 0)
      close(append);
    if (d_terminal >= 0)
      close(d_terminal);
    d_terminal = -1;
    close(file);
    return;
  }
  fflush(stderr);
  dup2(append, STDERR_FILENO);
  close(append);
  d_diverted = file;
}

progress::~progress()
{
  if (d_terminal < 0)
    return;
  pass_on_diverted();
  clear();
  dup2(d_terminal, STDERR_FILENO);
  close(d_terminal);
  close(d_diverted);
}

void progress::clear()
{
  if (d_shown)
    dprintf(d_terminal, "\r\033[K");
  d_shown = false;
}

void progress::pass_on_diverted()
{
  fflush(stderr);
  struct stat st;
  if (fstat(d_diverted, &st) != 0 || st.st_size == 0)
    return;  // the usual case
  clear();
  char buf[4096];
  ssize_t n;
  lseek(d_diverted, 0, SEEK_SET);
  while ((n = read(d_diverted, buf, sizeof(buf))) > 0)
    write_all(d_terminal, buf, static_cast<size_t>(n));
  if (ftruncate(d_diverted, 0) != 0)
    return;
}

void progress::update(uint64_t bytes)
{
  if (d_terminal < 0)
    return;
  pass_on_diverted();
  double t = now();
  if (t - d_last < 0.25)
    return;
  d_last = t;
  double elapsed = t - d_t0, mib = bytes / 1048576.0;
  double rate = elapsed > 0 ? mib / elapsed : 0;
  char line[160];
  int n = snprintf(line, sizeof(line), "\r%s: %.1f MiB, %.2f MiB/s, %.1f s", s_program, mib, rate,
                   elapsed);
  if (d_limit) {
    double left = rate > 0 ? (d_limit - bytes) / 1048576.0 / rate : 0;
    n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), ", %.0f%%, %.0f s left",
                  100.0 * bytes / d_limit, left);
  }
  snprintf(line + n, sizeof(line) - static_cast<size_t>(n), "\033[K");
  dprintf(d_terminal, "%s", line);
  d_shown = true;
}

void progress::message(const char* fmt, ...)
{
  pass_on_diverted();
  clear();
  va_list ap;
  va_start(ap, fmt);
  if (d_terminal >= 0) {
    char text[512];
    vsnprintf(text, sizeof(text), fmt, ap);
    dprintf(d_terminal, "%s: %s\n", s_program, text);
  }
  else {
    vsay(stderr, fmt, ap);
  }
  va_end(ap);
}

void progress::summary(uint64_t bytes, const char* how)
{
  double dt = now() - d_t0;
  message("%llu bytes in %.2f s (%.2f MiB/s), %s", static_cast<unsigned long long>(bytes), dt,
          dt > 0 ? bytes / 1048576.0 / dt : 0.0, how);
}

void print_board_options(FILE* f, const char* direction, int endpoint)
{
  fprintf(f,
          "  -n N          which board, counting from 0 (default 0)\n"
          "  -s SERIAL     the board with this serial number, instead of -n\n"
          "  -x            count an FX2 controller without firmware as a board\n"
          "  -i N          interface to claim (default 0)\n"
          "  -a N          its alternate setting (default 0)\n"
          "  -e N          %s endpoint number, 1..15 (default %d)\n"
          "  -b BYTES      block size, a multiple of 512 up to %d (default %d)\n"
          "  -c N          number of blocks (default %d bytes of buffers in all)\n",
          direction, endpoint, fusb_sysconfig::max_block_size(),
          fusb_sysconfig::default_block_size(), fusb_sysconfig::default_buffer_size());
}

void print_request_and_help_options(FILE* f)
{
  fputs("  -r REQ,VALUE,INDEX[,LENGTH]\n"
        "                send vendor request REQ before streaming (repeatable);\n"
        "                REQ with bit 7 set reads LENGTH bytes, printed in hex\n"
        "  -h, --help    this text\n"
        "      --version the version\n",
        f);
}

void print_version()
{
  printf("%s (libquarn) %s\n", s_program, QUARN_VERSION);
}

}  // namespace board_tool
