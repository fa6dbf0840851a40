// The board tools' shared options: which board (-n -s -x -i -a -r) and
// the stream (-e -b -c -N --strict), parsed with getopt_long.
#ifndef INCLUDED_BOARD_OPTIONS_H
#define INCLUDED_BOARD_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace board_tool {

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
  int block_size = -1;  // -1 until resolve_stream: the largest block
  int nblocks = 0;      // 0 until resolve_stream
  uint64_t limit = 0;
  bool strict = false;
};

// The shared options in getopt's terms: -n -s -x -i -a -r, and -e -b -c -N
// when `with_stream`.
std::string short_options(bool with_stream);

/*
 * Parses the command line with getopt_long: the options in `shorts` (of
 * the shared ones, those it lists), -h, --help and --version, --strict when
 * there is a stream, and the program's own through `own(c, arg)`, which
 * returns -1 when it handled `c` or an exit status.  `stream` may be null
 * when `shorts` has no stream option.  Up to `max_operands` arguments after
 * the options go to *operands.  Returns -1 to go on, else the exit status
 * (the usage on standard output for --help, on standard error after a bad
 * option).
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

// The --help lines of the shared options: the board and stream options
// (-n -s -x -i -a, and -e -b -c for a stream in `direction`, "input" or
// "output", whose endpoint defaults to `endpoint`), then -r and -h.
void print_board_options(FILE* f, const char* direction, int endpoint);
void print_request_and_help_options(FILE* f);

}  // namespace board_tool

#endif
