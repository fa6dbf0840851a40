// quarn_transmit: streams a file or standard input to a board's output
// endpoint, using nothing but libquarn's public calls.

#include "board_tool.h"
#include "gap_report.h"

#include <quarn/quarn_stream.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace board_tool;

namespace {

struct options {
  board_choice board;
  stream_settings stream{quarn_stream::TX_ENDPOINT};
  std::string input = "-";  // "-": standard input
  bool repeat = false;
};

void usage(FILE* f)
{
  fprintf(f,
          "usage: %s [options] [FILE]\n"
          "Streams FILE, or standard input, to the output endpoint of a board.\n"
          "\n",
          program());
  print_board_options(f, "output", quarn_stream::TX_ENDPOINT);
  fputs("  -N, --bytes BYTES     stop after this many bytes; K, M and G suffixes\n"
        "                        (default: the whole input)\n"
        "  -R, --repeat          send FILE again and again (until -N bytes, or Ctrl-C)\n"
        "      --strict          end the run at the first underrun, with exit status 1\n",
        f);
  print_request_and_help_options(f);
  fputs("\n"
        "FILE '-' is standard input, the default, which must not be a terminal.\n"
        "Progress goes to standard error when it is a terminal, and a summary line\n"
        "at the end in any case, once the board has taken every byte.  Ctrl-C,\n"
        "SIGTERM and SIGHUP end the run cleanly within a second: what is queued\n"
        "for the board is dropped, and a line says how many bytes that is.  A\n"
        "second one ends the program at once.\n"
        "\n"
        "The board sends in real time: when the input comes too late, it may run\n"
        "out of data in the middle of the signal, once its own buffer is empty; the\n"
        "host cannot see whether it was.  Each such underrun prints a line with two\n"
        "bytes of the input, where the host fell behind and where it had caught up:\n"
        "the board may have run dry only between them.  The summary counts them.\n"
        "\n"
        "The summary counts the bytes the board took.  A board that takes nothing\n"
        "for 5 s ends the run, as does a FILE cut to nothing under -R.\n"
        "\n"
        "Exit status: 0 done (or interrupted), 1 the stream or the input failed (or\n"
        "the board took nothing, or an underrun with --strict), 2 bad usage, 3 no\n"
        "board found, 4 the board could not be opened or set up.\n",
        f);
}

int parse_options(int argc, char** argv, options* o)
{
  std::vector<std::string> files;
  int status = parse_command_line(argc, argv, short_options(true) + "R", usage, &o->board,
                                  &o->stream,
                                  [o](int, const char*) {
                                    o->repeat = true;  // -R, the one option of its own
                                    return -1;
                                  },
                                  1, &files);
  if (status >= 0)
    return status;
  if (!files.empty())
    o->input = files[0];
  if (!resolve_stream(&o->stream))
    return EXIT_USAGE;
  return -1;
}

// The input, checked before the board is touched: a terminal is refused,
// and -R needs a file it can go back to the start of.
int open_input(const options& o)
{
  int fd = STDIN_FILENO;
  if (o.input != "-") {
    fd = open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      say("cannot open %s: %s", o.input.c_str(), strerror(errno));
      return -EXIT_STREAM;
    }
  }
  else if (isatty(STDIN_FILENO)) {
    say("standard input is a terminal: name a FILE, or pipe the data in (PROG | %s)", program());
    return -EXIT_USAGE;
  }
  struct stat st;
  if (o.repeat && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)) {
    say("-R needs a regular file that is not empty");
    return -EXIT_USAGE;
  }
  return fd;
}

// What next_piece gives besides a count of bytes.
const ssize_t INPUT_FAILED = -1;  // errno says why
const ssize_t STOPPED = -2;       // a stop signal came
const ssize_t EMPTIED = -3;       // -R found the file cut to nothing

// Fills `buf` from the input, going back to its start with -R: the bytes
// read, 0 at the end of the input, or one of the codes above.
ssize_t next_piece(int in, bool repeat, std::vector<unsigned char>& buf)
{
  bool rewound = false;
  for (;;) {
    if (stop_signal())
      return STOPPED;
    ssize_t r = read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR)
      continue;
    if (r == 0 && repeat) {
      if (rewound)
        return EMPTIED;
      if (lseek(in, 0, SEEK_SET) != 0)
        return INPUT_FAILED;
      rewound = true;
      continue;
    }
    return r;
  }
}

// After this many seconds in which the board took nothing, the run ends.
const int STUCK_SECONDS = 5;

// How often a run looks at its signals while it waits for the board: a
// write of a whole piece would wait for the board to take most of it,
// seconds on a slow board.
const int LOOK_MS = 200;

// Whether the board has taken nothing for STUCK_SECONDS.
class stall_watch {
public:
  explicit stall_watch(const quarn_stream& s) : d_stream(s), d_last(s.bytes_moved()) {}
  bool stuck()
  {
    uint64_t now = d_stream.bytes_moved();
    double at = seconds_now();
    if (now != d_last) {
      d_last = now;
      d_moved_at = at;
    }
    return at - d_moved_at >= STUCK_SECONDS;
  }
  // The board's bytes as of the last look.
  uint64_t taken() const { return d_last; }

private:
  const quarn_stream& d_stream;
  uint64_t d_last;
  double d_moved_at = seconds_now();
};

// The end of a run whose board has taken nothing for STUCK_SECONDS.
template <typename End>
void board_stuck(progress& prog, End end)
{
  prog.message("the board has taken nothing for %d s", STUCK_SECONDS);
  end("the board stopped taking data", EXIT_STREAM);
}

// Waits until the board has taken everything queued.  A stop signal ends
// the wait (what is still queued is then dropped), and so does a board
// that takes nothing for STUCK_SECONDS; `end(why, status)` says which.
template <typename End>
void drain(quarn_stream& st, progress& prog, End end)
{
  stall_watch stall(st);
  while (!st.flush(LOOK_MS)) {
    if (st.error() != 0)
      return;
    if (stop_signal()) {
      end("interrupted", EXIT_OK);
      return;
    }
    if (stall.stuck()) {
      board_stuck(prog, end);
      return;
    }
    prog.update(stall.taken());
  }
}

// Streams until done, interrupted or failed; returns the exit status.
int transmit(quarn_stream& st, int in, const options& o)
{
  std::vector<unsigned char> buf(static_cast<size_t>(std::max(o.stream.block_size, 1 << 16)));
  progress prog(o.stream.limit);
  gap_report underruns(st, "underrun", nullptr, "the board may have run out of data", prog);
  uint64_t total = 0;  // bytes accepted for the board
  const char* how = nullptr;
  int status = EXIT_OK;
  auto end = [&](const char* why, int code) {
    how = why;
    status = code;
  };
  // A stop asked for: what is queued is dropped, not played to the end.
  bool stopped = false;
  auto interrupted = [&] {
    stopped = true;
    end("interrupted", EXIT_OK);
  };
  stall_watch stall(st);
  bool stuck = false;
  while (!how && (!o.stream.limit || total < o.stream.limit)) {
    ssize_t r = next_piece(in, o.repeat, buf);
    if (r == STOPPED) {
      interrupted();
      break;
    }
    if (r == EMPTIED) {
      prog.message("%s is empty now: -R has nothing to send again", o.input.c_str());
      end("the input failed", EXIT_STREAM);
      break;
    }
    if (r < 0) {
      prog.message("reading the input failed: %s", strerror(errno));
      end("the input failed", EXIT_STREAM);
      break;
    }
    if (r == 0)
      break;
    size_t n = static_cast<size_t>(r);
    if (o.stream.limit && o.stream.limit - total < n)
      n = static_cast<size_t>(o.stream.limit - total);
    size_t at = 0;
    while (at < n && !how) {
      if (stop_signal()) {
        interrupted();
        break;
      }
      int w = st.write(buf.data() + at, static_cast<int>(n - at), LOOK_MS);
      if (w < 0) {
        end("the stream failed", EXIT_STREAM);
        break;
      }
      at += static_cast<size_t>(w);
      total += static_cast<uint64_t>(w);
      if (w == 0 && (stuck = stall.stuck()))
        board_stuck(prog, end);
      if (underruns.update() > 0 && o.stream.strict && !how)
        end("stopped by --strict", EXIT_STREAM);
      prog.update(st.bytes_moved());
    }
  }
  // What is queued goes out, unless the user stopped the run or the board
  // has stopped taking it.
  if (!stopped && !stuck && st.error() == 0)
    drain(st, prog, end);
  if (status == EXIT_OK && st.error() != 0)
    end("the stream failed", EXIT_STREAM);
  // Stopped, so that nothing more goes: the count is then the board's,
  // which after a failure is neither what was queued nor short of what a
  // failing write had queued.
  st.stop();
  uint64_t taken = st.bytes_moved();
  prog.update(taken);
  underruns.update();
  underruns.finish();
  if (uint64_t not_sent = st.bytes_not_sent())
    prog.message("%llu bytes queued for the board were not sent",
                 static_cast<unsigned long long>(not_sent));
  prog.summary(taken, ((how ? how : "done") + underruns.summary()).c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv)
{
  keep_standard_descriptors();
  set_program("quarn_transmit");
  options o;
  int status = parse_options(argc, argv, &o);
  if (status >= 0)
    return status;
  int in = open_input(o);
  if (in < 0)
    return -in;

  return run_stream(o.board, o.stream, false,
                    [&](quarn_stream& st) { return transmit(st, in, o); });
}
