// quarn_capture: streams a board's input endpoint to a file or standard
// output, using nothing but libquarn's public calls.

#include "board_tool.h"
#include "gap_report.h"
#include "write_all.h"

#include <quarn/quarn_stream.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace board_tool;

namespace {

struct options {
  board_choice board;
  stream_settings stream{quarn_stream::RX_ENDPOINT};
  std::string output = "-";  // "-": standard output
};

void usage(FILE* f)
{
  fprintf(f,
          "usage: %s [options]\n"
          "Streams the input endpoint of a board to a file or standard output.\n"
          "\n",
          program());
  print_board_options(f, "input", quarn_stream::RX_ENDPOINT);
  fputs("  -N, --bytes BYTES     stop after this many bytes; K, M and G suffixes\n"
        "                        (default: until interrupted with Ctrl-C)\n"
        "  -o, --output FILE     write to FILE, '-' for standard output (the default,\n"
        "                        which must not be a terminal)\n"
        "      --strict          end the capture at the first overrun, with exit status 1\n",
        f);
  print_request_and_help_options(f);
  fputs("\n"
        "Progress goes to standard error when it is a terminal, and a summary line\n"
        "at the end in any case.  Ctrl-C, SIGTERM and SIGHUP end the capture cleanly;\n"
        "a second one ends it at once.\n"
        "\n"
        "The board streams in real time: when this program falls behind (a slow\n"
        "disk or reader), the board may lose data, once its own buffer is full;\n"
        "the host cannot see whether it was.  Each such overrun prints a line with\n"
        "two bytes of the capture, where the host fell behind and where it had\n"
        "caught up: data may be missing only between them.  The summary counts\n"
        "them.  An overrun at or past the end of the capture is neither printed\n"
        "nor counted: nothing captured is missing because of it.\n"
        "\n"
        "Exit status: 0 done (or interrupted), 1 the stream or the output failed\n"
        "(or an overrun with --strict), 2 bad usage, 3 no board found, 4 the board\n"
        "could not be opened or set up.\n",
        f);
}

// Returns -1 when the options are fine, else the exit status.
int parse_options(int argc, char** argv, options* o)
{
  int status = parse_command_line(argc, argv, short_options(true) + "o:", usage, &o->board,
                                  &o->stream, [o](int, const char* arg) {
                                    o->output = arg;  // -o, the one option of its own
                                    return -1;
                                  });
  if (status >= 0)
    return status;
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

// A read waits this long for data to come: then the loop looks at its
// signals and its limits again.
const int READ_WAIT_MS = 1000;

// Streams until done, interrupted or failed; returns the exit status.
int capture(quarn_stream& st, int out, const stream_settings& s)
{
  // The bytes go out from the stream's own blocks, a few at a time, so
  // that most stay with the board meanwhile.
  const uint64_t chunk = static_cast<uint64_t>(std::max(s.block_size, 1 << 16));
  progress prog(s.limit);
  gap_report overruns(st, "overrun", "the host fell behind the board", "data may be missing",
                      prog);
  uint64_t total = 0;
  // Never past -N: a gap there is never met.
  const uint64_t limit = s.limit ? s.limit : UINT64_MAX;
  auto end = [&](const char* how, int status) {
    overruns.finish();
    prog.summary(total, (how + overruns.summary()).c_str());
    return status;
  };
  for (;;) {
    if (stop_signal())
      return end("interrupted", EXIT_OK);
    if (total >= limit)
      return end("done", EXIT_OK);
    const void* data;
    int got = st.read_in_place(&data, static_cast<int>(std::min(chunk, limit - total)),
                               READ_WAIT_MS);
    if (got == quarn_stream::GAP) {
      // Every byte before it has been written.
      overruns.update();
      if (s.strict)
        return end("stopped by --strict", EXIT_STREAM);
      continue;
    }
    if (got < 0) {
      prog.update(total);
      overruns.update();
      return end("the stream failed", EXIT_STREAM);
    }
    // A stop signal ends a write that the reader holds up.
    if (!write_all(out, data, static_cast<size_t>(got), [] { return stop_signal() != 0; })) {
      int err = errno;
      // The signal that closed the pipe has been handled by now.
      if ((err == EPIPE || err == EINTR) && stop_signal())
        return end("interrupted", EXIT_OK);
      prog.message("writing the output failed: %s", strerror(err));
      return end(err == EPIPE ? "the output was closed" : "the output failed", EXIT_STREAM);
    }
    total += static_cast<uint64_t>(got);
    overruns.update();
    prog.update(total);
  }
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

  int out = -1;
  status = run_stream(o.board, o.stream, true, [&](quarn_stream& s) {
    out = open_output(o.output);
    return out < 0 ? EXIT_STREAM : capture(s, out, o.stream);
  });
  if (out > STDOUT_FILENO && close(out) != 0 && status == EXIT_OK) {
    say("writing %s failed: %s", o.output.c_str(), strerror(errno));
    status = EXIT_STREAM;
  }
  return status;
}
