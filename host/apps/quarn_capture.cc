// quarn_capture: streams a board's input endpoint to a file or standard
// output, using nothing but libquarn's public calls.

#include "board_tool.h"
#include "write_all.h"

#include <quarn/fusb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace board_tool;

namespace {

struct options {
  board_choice board;
  stream_settings stream{6};
  std::string output = "-";  // "-": standard output
};

void usage(FILE* f)
{
  fprintf(f,
          "usage: %s [options]\n"
          "Streams the input endpoint of a board to a file or standard output.\n"
          "\n"
          "  -n N          which board, counting from 0 (default 0)\n"
          "  -s SERIAL     the board with this serial number, instead of -n\n"
          "  -x            count an FX2 controller without firmware as a board\n"
          "  -i N          interface to claim (default 0)\n"
          "  -a N          its alternate setting (default 0)\n"
          "  -e N          input endpoint number, 1..15 (default 6)\n"
          "  -b BYTES      block size, a multiple of 512 up to %d (default %d)\n"
          "  -c N          number of blocks (default %d bytes of buffers in all)\n"
          "  -N BYTES      stop after this many bytes; K, M and G suffixes\n"
          "                (default: until interrupted with Ctrl-C)\n"
          "  -o FILE       write to FILE, '-' for standard output (the default, which\n"
          "                must not be a terminal)\n"
          "  -r REQ,VALUE,INDEX[,LENGTH]\n"
          "                send vendor request REQ before streaming (repeatable);\n"
          "                REQ with bit 7 set reads LENGTH bytes, printed in hex\n"
          "  -h, --help    this text\n"
          "      --version the version\n"
          "\n"
          "Progress goes to standard error when it is a terminal, and a summary line\n"
          "at the end in any case.  Ctrl-C, SIGTERM and SIGHUP end the capture cleanly.\n"
          "\n"
          "Exit status: 0 done (or interrupted), 1 the stream or the output failed,\n"
          "2 bad usage, 3 no board found, 4 the board could not be opened or set up.\n",
          program(), fusb_sysconfig::max_block_size(), fusb_sysconfig::default_block_size(),
          fusb_sysconfig::default_buffer_size());
}

int bad_usage()
{
  usage(stderr);
  return EXIT_USAGE;
}

// Returns -1 when the options are fine, else the exit status.
int parse_options(int argc, char** argv, options* o)
{
  const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
  };
  std::string shorts = short_options(true) + "o:h";
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, shorts.c_str(), long_options, nullptr)) != -1) {
    int status = board_option(c, optarg, &o->board);
    if (status == -2)
      status = stream_option(c, optarg, &o->stream);
    if (status >= 0)
      return bad_usage();
    if (status == -1)
      continue;
    switch (c) {
    case 'o':
      o->output = optarg;
      break;
    case 'h':
      usage(stdout);
      return EXIT_OK;
    case 'V':
      print_version();
      return EXIT_OK;
    case ':':
      say("option %s needs an argument", argv[optind - 1]);
      return bad_usage();
    default:
      say("unknown option %s", argv[optind - 1]);
      return bad_usage();
    }
  }
  if (optind < argc) {
    say("unexpected argument '%s'", argv[optind]);
    return bad_usage();
  }
  if (o->output == "-" && isatty(STDOUT_FILENO)) {
    say("standard output is a terminal: name a file with -o FILE, or pipe the capture into a "
        "program (%s | tallyscan)", program());
    return EXIT_USAGE;
  }
  if (!resolve_stream(&o->stream))
    return EXIT_USAGE;
  return -1;
}

// The output, opened only now that the board is set up, so that a run that
// finds no board leaves an earlier capture alone.
int open_output(const std::string& name)
{
  if (name == "-")
    return STDOUT_FILENO;
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    say("cannot open %s: %s", name.c_str(), strerror(errno));
  return fd;
}

// Streams until done, interrupted or failed; returns the exit status.
int capture(fusb_ephandle& ep, int out, const stream_settings& s)
{
  std::vector<unsigned char> buf(static_cast<size_t>(std::max(s.block_size, 1 << 16)));
  progress prog(s.limit);
  uint64_t total = 0;
  for (;;) {
    if (stop_signal()) {
      prog.summary(total, "interrupted");
      return EXIT_OK;
    }
    if (s.limit && total >= s.limit) {
      prog.summary(total, "done");
      return EXIT_OK;
    }
    size_t want = buf.size();
    if (s.limit && s.limit - total < want)
      want = static_cast<size_t>(s.limit - total);
    int got = ep.read(buf.data(), static_cast<int>(want));
    if (got < 0) {
      prog.update(total);
      prog.summary(total, "the stream failed");
      return EXIT_STREAM;
    }
    if (!write_all(out, buf.data(), static_cast<size_t>(got))) {
      int err = errno;
      // The signal that closed the pipe has been handled by now.
      if (err == EPIPE && stop_signal()) {
        prog.summary(total, "interrupted");
        return EXIT_OK;
      }
      prog.message("writing the output failed: %s", strerror(err));
      prog.summary(total, err == EPIPE ? "the output was closed" : "the output failed");
      return EXIT_STREAM;
    }
    total += static_cast<uint64_t>(got);
    prog.update(total);
  }
}

// Opens the board, sets it up and streams; returns the exit status.
int run(const options& o, libusb_context* ctx)
{
  libusb_device_handle* udh;
  int status = open_board(ctx, o.board, &udh);
  if (status != EXIT_OK)
    return status;

  status = EXIT_BOARD_SETUP;
  std::unique_ptr<fusb_devhandle> fdev(fusb_sysconfig::make_devhandle(udh, ctx));
  std::unique_ptr<fusb_ephandle> ep(
      fdev->make_ephandle(o.stream.endpoint, true, o.stream.block_size, o.stream.nblocks));
  int out = -1;
  if (ep && ep->start()) {
    out = open_output(o.output);
    status = out < 0 ? EXIT_STREAM : capture(*ep, out, o.stream);
    ep->stop();
  }
  else if (ep) {
    say("cannot start the stream on endpoint %d", o.stream.endpoint);
  }
  ep.reset();
  fdev.reset();
  quarn_close_interface(udh);
  if (out > STDOUT_FILENO && close(out) != 0 && status == EXIT_OK) {
    say("writing %s failed: %s", o.output.c_str(), strerror(errno));
    status = EXIT_STREAM;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv)
{
  keep_standard_descriptors();
  set_program("quarn_capture");
  options o;
  int status = parse_options(argc, argv, &o);
  if (status >= 0)
    return status;

  libusb_context* ctx = start_libusb();
  if (!ctx)
    return EXIT_BOARD_SETUP;
  status = run(o, ctx);
  quarn_deinit(ctx);
  return status;
}
