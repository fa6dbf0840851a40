// What quarn_capture, quarn_transmit and quarn_info share: options that
// choose a board and set up a stream, opening the board with messages that
// say what to do, signals that end a run cleanly, and the progress line.
#ifndef INCLUDED_BOARD_TOOL_H
#define INCLUDED_BOARD_TOOL_H

#include "standard_fds.h"

#include <quarn/quarn_prims.h>

class fusb_ephandle;

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace board_tool {

// Exit statuses of every board tool.
const int EXIT_OK = 0;           // done, or ended by Ctrl-C, SIGTERM or SIGHUP
const int EXIT_STREAM = 1;       // the stream, the input or the output failed
const int EXIT_USAGE = 2;
const int EXIT_NO_BOARD = 3;
const int EXIT_BOARD_SETUP = 4;  // open, claim, vendor request or stream start failed

// The program's name in messages; set once by main.
void set_program(const char* name);
const char* program();

// Prints "<program>: <message>\n" on standard error.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));


struct vendor_request {
  int request, value, index, length;
};

// Which board, and how it is set up.
struct board_choice {
  bool chosen = false;  // -n or -s was given
  int nth = 0;
  std::string serial;  // when not empty, chosen by serial instead of nth
  bool fx2_ok = false;
  int interface = 0;
  int altinterface = 0;
  std::vector<vendor_request> requests;
};

// The stream: endpoint, blocks, a byte limit (0: none), and whether the
// first overrun or underrun ends the run (--strict).
struct stream_settings {
  int endpoint;
  int block_size = 0;  // 0 until resolve_stream: fusb_sysconfig's defaults
  int nblocks = 0;
  uint64_t limit = 0;
  bool strict = false;
};

// The shared options in getopt's terms: -n -s -x -i -a -r, and -e -b -c -N
// when `with_stream`.
std::string short_options(bool with_stream);

/*
 * Parses the command line with getopt_long: the options in `shorts` (of
 * the shared ones, those it lists), -h, --help and --version, --strict when
 * there is a stream, and the
 * program's own through `own(c, arg)`, which returns -1 when it handled `c`
 * or an exit status.  `stream` may be null when `shorts` has no stream
 * option.  Up to `max_operands` arguments after the options go to
 * *operands.  Returns -1 to go on, else the exit status (the usage on
 * standard output for --help, on standard error after a bad option).
 */
int parse_command_line(int argc, char** argv, const std::string& shorts, void (*usage)(FILE*),
                       board_choice* board, stream_settings* stream,
                       const std::function<int(int c, const char* arg)>& own,
                       size_t max_operands = 0, std::vector<std::string>* operands = nullptr);

/*
 * Handles option `c` with `arg` when it is one of the shared ones.  Returns
 * -1 when handled, -2 when `c` is not a shared option, or an exit status
 * after printing what is wrong.
 */
int board_option(int c, const char* arg, board_choice* board);
int stream_option(int c, const char* arg, stream_settings* stream);

// Fills in the default sizes and checks the stream by the rule that
// make_ephandle applies; false, with a message, when it cannot stream.
bool resolve_stream(stream_settings* stream);

// Decimal digits only, within lo..hi.
bool parse_plain_int(const char* s, int lo, int hi, int* out);

// The libusb context, with SIGINT, SIGTERM and SIGHUP set to end the run
// (see stop_signal) and kept off libusb's own thread, so that the handler
// runs on the main thread before any call there returns.  Null after a
// message when libusb cannot start.
libusb_context* start_libusb();

// The signal that asked the run to end, or 0.
int stop_signal();

/*
 * Finds, opens and sets up the chosen board: interface claimed, alternate
 * setting selected, vendor requests sent.  Returns EXIT_OK with *udh open,
 * else the exit status after messages that say what to do (no board, an FX2
 * without firmware, an unknown serial with the serials present, no access).
 */
int open_board(libusb_context* ctx, const board_choice& board, libusb_device_handle** udh);

/*
 * The whole run of a streaming tool: starts libusb, opens and sets up the
 * board, starts the stream (input when `input`) and returns what
 * `body(ep)` returns, after stopping the stream and closing the board and
 * the context; else the exit status of what failed first.
 */
int run_stream(const board_choice& board, const stream_settings& stream, bool input,
               const std::function<int(fusb_ephandle& ep)>& body);

// The hint for a board this user may not open.
void print_access_hint();

// "high speed (480 Mb/s)" and so on.
const char* speed_text(int libusb_speed);

/*
 * The progress line on a terminal's standard error: MiB moved, MiB/s, time,
 * and with a limit the percentage and time left.  While it is shown,
 * whatever else is written to standard error (the library's lines
 * included) waits until the line has been cleared, so that no message is
 * written over it.  Without a terminal it shows nothing, and summary()
 * prints the one summary line in any case.
 */
class progress {
public:
  explicit progress(uint64_t limit);
  ~progress();

  // After each call that may print: shows what it printed, on a line of its
  // own, and the progress line again at most four times a second.
  void update(uint64_t bytes);
  // A message of the tool's own, on a line of its own.
  void message(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Ends the line: "<program>: N bytes in S s (R MiB/s), how".
  void summary(uint64_t bytes, const char* how);

private:
  void clear();
  void pass_on_diverted();

  uint64_t d_limit;
  double d_t0;
  double d_last = 0;
  bool d_shown = false;   // the line is on the screen
  int d_terminal = -1;    // the real standard error while it is diverted
  int d_diverted = -1;    // the file that standard error writes to meanwhile

  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;
};

// --version.
void print_version();

// The --help lines of the shared options: the board and stream options
// (-n -s -x -i -a, and -e -b -c for a stream in `direction`, "input" or
// "output", whose endpoint defaults to `endpoint`), then -r and -h.
void print_board_options(FILE* f, const char* direction, int endpoint);
void print_request_and_help_options(FILE* f);

}  // namespace board_tool

#endif
