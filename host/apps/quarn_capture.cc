// quarn_capture: streams a board's input endpoint to a file or standard
// output, using nothing but libquarn's public calls.

#include <quarn/fusb.h>
#include <quarn/quarn_prims.h>

#include "size_arg.h"
#include "write_all.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const PROG = "quarn_capture";
const char* const UDEV_RULES = "60-quarn.rules";

// Exit statuses.
const int EXIT_OK = 0;           // done, or interrupted with Ctrl-C
const int EXIT_STREAM = 1;       // the stream or the output failed
const int EXIT_USAGE = 2;
const int EXIT_NO_BOARD = 3;
const int EXIT_BOARD_SETUP = 4;  // open, claim, vendor request or stream start failed

struct vendor_request {
  int request, value, index, length;
};

struct options {
  int nth = 0;
  bool fx2_ok = false;
  int interface = 0;
  int altinterface = 0;
  int endpoint = 6;
  int block_size = 0;  // 0: fusb_sysconfig's defaults
  int nblocks = 0;
  uint64_t bytes = 0;  // 0: until interrupted
  std::string output;  // empty: standard output
  std::vector<vendor_request> requests;
};

// Set from a signal handler, which may run on libusb's own thread: a
// lock-free atomic is safe both there and across threads.
std::atomic<bool> s_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

void on_sigint(int)
{
  s_interrupted.store(true, std::memory_order_relaxed);
}

void usage(FILE* f)
{
  fprintf(f,
          "usage: %s [options]\n"
          "Streams the input endpoint of a board to a file or standard output.\n"
          "\n"
          "  -n N          which board, counting from 0 (default 0)\n"
          "  -x            count an FX2 controller without firmware as a board\n"
          "  -i N          interface to claim (default 0)\n"
          "  -a N          its alternate setting (default 0)\n"
          "  -e N          input endpoint number, 1..15 (default 6)\n"
          "  -b BYTES      block size, a multiple of 512 up to %d (default %d)\n"
          "  -c N          number of blocks (default %d bytes of buffers in all)\n"
          "  -N BYTES      stop after this many bytes; K, M and G suffixes\n"
          "                (default: until interrupted with Ctrl-C)\n"
          "  -o FILE       write to FILE (default standard output)\n"
          "  -r REQ,VALUE,INDEX[,LENGTH]\n"
          "                send vendor request REQ before streaming (repeatable);\n"
          "                REQ with bit 7 set reads LENGTH bytes, printed in hex\n"
          "  -h            this text\n"
          "\n"
          "Progress goes to standard error when it is a terminal, and a summary line\n"
          "at the end in any case.\n"
          "\n"
          "Exit status: 0 done (or interrupted with Ctrl-C), 1 the stream or the output\n"
          "failed, 2 bad usage, 3 no board found, 4 the board could not be opened or\n"
          "set up.\n",
          PROG, fusb_sysconfig::max_block_size(), fusb_sysconfig::default_block_size(),
          fusb_sysconfig::default_buffer_size());
}

int bad_usage(const char* fmt, const char* arg)
{
  fprintf(stderr, "%s: ", PROG);
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\n");
  usage(stderr);
  return EXIT_USAGE;
}

bool parse_int(const char* s, int* out, int lo = 0, int hi = 0x7fffffff)
{
  uint64_t v;
  if (!parse_size(s, &v) || v < static_cast<uint64_t>(lo) || v > static_cast<uint64_t>(hi))
    return false;
  *out = static_cast<int>(v);
  return true;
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
  const int max[] = {0xff, 0xffff, 0xffff, 4096};
  for (size_t i = 0; i < parts.size(); i++)
    if (!parse_int(parts[i].c_str(), fields[i], 0, max[i]))
      return false;
  return true;
}

// Returns -1 when the options are fine, else the exit status.
int parse_options(int argc, char** argv, options* o)
{
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, ":n:xi:a:e:b:c:N:o:r:h")) != -1) {
    switch (c) {
    case 'n':
      if (!parse_int(optarg, &o->nth))
        return bad_usage("-n needs a board index, not '%s'", optarg);
      break;
    case 'x':
      o->fx2_ok = true;
      break;
    case 'i':
      if (!parse_int(optarg, &o->interface))
        return bad_usage("-i needs an interface number, not '%s'", optarg);
      break;
    case 'a':
      if (!parse_int(optarg, &o->altinterface))
        return bad_usage("-a needs an alternate setting, not '%s'", optarg);
      break;
    case 'e':
      if (!parse_int(optarg, &o->endpoint, 1, 15))
        return bad_usage("-e needs an endpoint number from 1 to 15, not '%s'", optarg);
      break;
    case 'b':
      if (!parse_int(optarg, &o->block_size, 1))
        return bad_usage("-b needs a block size in bytes, not '%s'", optarg);
      break;
    case 'c':
      if (!parse_int(optarg, &o->nblocks, 1))
        return bad_usage("-c needs a number of blocks, not '%s'", optarg);
      break;
    case 'N':
      if (!parse_size(optarg, &o->bytes) || o->bytes == 0)
        return bad_usage("-N needs a byte count such as 4096, 64K or 2G, not '%s'", optarg);
      break;
    case 'o':
      o->output = optarg;
      break;
    case 'r': {
      vendor_request r;
      if (!parse_request(optarg, &r))
        return bad_usage("-r needs REQ,VALUE,INDEX[,LENGTH] (8, 16, 16 bits, length up to 4096), not '%s'",
                         optarg);
      o->requests.push_back(r);
      break;
    }
    case 'h':
      usage(stdout);
      return EXIT_OK;
    case ':': {
      char opt[3] = {'-', static_cast<char>(optopt), 0};
      return bad_usage("option %s needs an argument", opt);
    }
    default: {
      char opt[3] = {'-', static_cast<char>(optopt), 0};
      return bad_usage("unknown option %s", opt);
    }
    }
  }
  if (optind < argc)
    return bad_usage("unexpected argument '%s'", argv[optind]);
  if (o->block_size == 0)
    o->block_size = fusb_sysconfig::default_block_size();
  if (o->nblocks == 0)
    o->nblocks = std::max(1, fusb_sysconfig::default_buffer_size() / o->block_size);
  return -1;
}

double now()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void print_access_hint()
{
  fprintf(stderr,
          "%s: if a board is attached, check that you may use it: install the udev rules\n"
          "%s: (%s, see README) and re-plug the board, or run as root\n",
          PROG, PROG, UDEV_RULES);
}

// True when the device node of `dev` exists but this user may not open it.
bool access_denied(libusb_device* dev)
{
  char node[64];
  snprintf(node, sizeof(node), "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(dev),
           libusb_get_device_address(dev));
  return access(node, R_OK | W_OK) != 0 && errno == EACCES;
}

bool send_requests(libusb_device_handle* udh, const std::vector<vendor_request>& requests)
{
  for (const vendor_request& r : requests) {
    std::vector<unsigned char> data(static_cast<size_t>(r.length) + 1);
    int ret = write_cmd(udh, r.request, r.value, r.index, data.data(), r.length);
    if (ret < 0) {
      fprintf(stderr, "%s: vendor request 0x%02x failed%s\n", PROG, r.request,
              ret == LIBUSB_ERROR_PIPE ? ": the board stalled it" : "");
      return false;
    }
    if (r.request & 0x80) {
      fprintf(stderr, "%s: request 0x%02x value 0x%04x index 0x%04x:", PROG, r.request, r.value,
              r.index);
      for (int i = 0; i < ret; i++)
        fprintf(stderr, " %02x", data[static_cast<size_t>(i)]);
      fprintf(stderr, "\n");
    }
  }
  return true;
}

class progress {
public:
  explicit progress(bool show) : d_show(show), d_t0(now()), d_last(0) {}

  void update(uint64_t bytes)
  {
    if (!d_show)
      return;
    double t = now();
    if (t - d_last < 0.25)
      return;
    d_last = t;
    fprintf(stderr, "\r%s: %.1f MiB, %.2f MB/s, %.1f s   ", PROG, bytes / 1048576.0,
            rate(bytes, t - d_t0), t - d_t0);
  }

  void summary(uint64_t bytes, const char* how)
  {
    double dt = now() - d_t0;
    if (d_show)
      fprintf(stderr, "\r\033[K");
    fprintf(stderr, "%s: %llu bytes in %.2f s (%.2f MB/s), %s\n", PROG,
            static_cast<unsigned long long>(bytes), dt, rate(bytes, dt), how);
  }

private:
  static double rate(uint64_t bytes, double seconds)  // MB/s
  {
    return seconds > 0 ? bytes / seconds / 1e6 : 0.0;
  }

  bool d_show;
  double d_t0;
  double d_last;
};

// Streams until done, interrupted or failed; returns the exit status.
int capture(fusb_ephandle& ep, int out, uint64_t limit, int block_size)
{
  std::vector<unsigned char> buf(static_cast<size_t>(std::max(block_size, 1 << 16)));
  progress prog(isatty(STDERR_FILENO));
  uint64_t total = 0;
  for (;;) {
    if (s_interrupted.load(std::memory_order_relaxed)) {
      prog.summary(total, "interrupted");
      return EXIT_OK;
    }
    if (limit && total >= limit) {
      prog.summary(total, "done");
      return EXIT_OK;
    }
    size_t want = buf.size();
    if (limit && limit - total < want)
      want = static_cast<size_t>(limit - total);
    int got = ep.read(buf.data(), static_cast<int>(want));
    if (got < 0) {
      prog.summary(total, "the stream failed");
      return EXIT_STREAM;
    }
    if (!write_all(out, buf.data(), static_cast<size_t>(got))) {
      int err = errno;
      fprintf(stderr, "%s: writing the output failed: %s\n", PROG, strerror(err));
      prog.summary(total, err == EPIPE ? "the output was closed" : "the output failed");
      return EXIT_STREAM;
    }
    total += static_cast<uint64_t>(got);
    prog.update(total);
  }
}

// Opens the board, sets it up and streams; returns the exit status.
int run(const options& o, libusb_context* ctx, int out)
{
  libusb_device* dev = quarn_find_device(o.nth, o.fx2_ok, ctx);
  if (!dev) {
    fprintf(stderr, "%s: no board found at index %d\n", PROG, o.nth);
    print_access_hint();
    return EXIT_NO_BOARD;
  }
  libusb_device_handle* udh = quarn_open_interface(dev, o.interface, o.altinterface);
  if (!udh) {
    fprintf(stderr, "%s: cannot open board %d with interface %d, alternate setting %d\n", PROG,
            o.nth, o.interface, o.altinterface);
    if (access_denied(dev))
      print_access_hint();
    return EXIT_BOARD_SETUP;
  }

  int status = EXIT_BOARD_SETUP;
  if (send_requests(udh, o.requests)) {
    std::unique_ptr<fusb_devhandle> fdev(fusb_sysconfig::make_devhandle(udh, ctx));
    std::unique_ptr<fusb_ephandle> ep(fdev->make_ephandle(o.endpoint, true, o.block_size, o.nblocks));
    if (ep && ep->start()) {
      status = capture(*ep, out, o.bytes, o.block_size);
      ep->stop();
    }
    else if (ep) {
      fprintf(stderr, "%s: cannot start the stream on endpoint %d\n", PROG, o.endpoint);
    }
  }
  quarn_close_interface(udh);
  return status;
}

}  // namespace

int main(int argc, char** argv)
{
  options o;
  int status = parse_options(argc, argv, &o);
  if (status >= 0)
    return status;

  int out = STDOUT_FILENO;
  if (!o.output.empty()) {
    out = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
      fprintf(stderr, "%s: cannot open %s: %s\n", PROG, o.output.c_str(), strerror(errno));
      return EXIT_STREAM;
    }
  }

  // A closed output is seen as EPIPE, so the stream can be stopped cleanly.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);

  libusb_context* ctx = nullptr;
  quarn_one_time_init(&ctx);
  if (!ctx)
    return EXIT_BOARD_SETUP;
  status = run(o, ctx, out);
  quarn_deinit(ctx);
  if (out != STDOUT_FILENO && close(out) != 0 && status == EXIT_OK) {
    fprintf(stderr, "%s: writing %s failed: %s\n", PROG, o.output.c_str(), strerror(errno));
    status = EXIT_STREAM;
  }
  return status;
}
