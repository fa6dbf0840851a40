#include "board_options.h"

#include "board_tool.h"
#include "size_arg.h"

#include <quarn/fusb.h>
#include <quarn/quarn_prims.h>
#include <quarn/quarn_stream.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <vector>

namespace board_tool {

namespace {

const int STRICT = 0x100;  // getopt_long's code for --strict

// Splits at the commas and range-checks each part: "5,1,0" leaves length 0, "5,1,0,64" sets it to
// 64, and "5,1" is refused. On false *r may be partly filled, so the caller must drop it.
bool parse_request(const char* s, vendor_request* r)
{
  std::vector<std::string> parts;
  std::string text(s);
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    // When no comma is left, npos serves as the count and takes the rest of the text.
    parts.push_back(text.substr(at, comma == std::string::npos ? comma : comma - at));
    if (comma == std::string::npos)
      break;
    at = comma + 1;
  }
  if (parts.size() < 3 || parts.size() > 4)
    return false;
  r->length = 0;
  int* fields[] = {&r->request, &r->value, &r->index, &r->length};
  const uint64_t max[] = {0xff, 0xffff, 0xffff, QUARN_MAX_REQUEST_LENGTH};
  // Runs over the parts, not the fields, so a missing LENGTH keeps its 0. The limit is checked
  // before the cast to int, which would otherwise cut a large value down to one that looks valid.
  for (size_t i = 0; i < parts.size(); i++) {
    uint64_t v;
    if (!parse_size(parts[i].c_str(), &v) || v > max[i])
      return false;
    *fields[i] = static_cast<int>(v);
  }
  return true;
}

// The option getopt could not take, as the user wrote it: a letter of a
// cluster by itself ("-x" of "-qx"), a long option whole.
std::string bad_option(char** argv)
{
  // For a bad short option optopt is its letter. It is 0 for an unknown long option and STRICT
  // (0x100) for "--strict=1", so both of these take the whole word, which getopt has already
  // stepped past.
  if (optopt > 0 && optopt < 0x100)
    return std::string("-") + static_cast<char>(optopt);
  return argv[optind - 1];
}

}  // namespace

std::string short_options(bool with_stream)
{
  return with_stream ? "n:s:xi:a:r:e:b:c:N:" : "n:s:xi:a:r:";
}

int parse_command_line(int argc, char** argv, const std::string& shorts, void (*usage)(FILE*),
                       board_choice* board, stream_settings* stream,
                       const std::function<int(int c, const char* arg)>& own,
                       size_t max_operands, std::vector<std::string>* operands)
{
  // Each option letter's long name, where the program takes the letter;
  // --strict has no short form: its code is no option letter.
  static const option NAMED[] = {
    {"index", required_argument, nullptr, 'n'},
    {"serial", required_argument, nullptr, 's'},
    {"fx2", no_argument, nullptr, 'x'},
    {"interface", required_argument, nullptr, 'i'},
    {"alt", required_argument, nullptr, 'a'},
    {"request", required_argument, nullptr, 'r'},
    {"endpoint", required_argument, nullptr, 'e'},
    {"block-size", required_argument, nullptr, 'b'},
    {"count", required_argument, nullptr, 'c'},
    {"bytes", required_argument, nullptr, 'N'},
    {"output", required_argument, nullptr, 'o'},
    {"repeat", no_argument, nullptr, 'R'},
  };
  std::vector<option> long_options = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
  };
  if (stream)
    long_options.push_back({"strict", no_argument, nullptr, STRICT});
  for (const option& o : NAMED)
    if (shorts.find(static_cast<char>(o.val)) != std::string::npos)
      long_options.push_back(o);
  long_options.push_back({nullptr, 0, nullptr, 0});
  // A leading ':' tells a missing argument from an unknown option.
  const std::string all = ":" + shorts + "h";
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, all.c_str(), long_options.data(), nullptr)) != -1) {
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
        say("option %s needs an argument", bad_option(argv).c_str());
        status = EXIT_USAGE;
        break;
      case '?':
        say("unknown option %s", bad_option(argv).c_str());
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
    // The later of -n and -s wins: "-s A -n 2" picks index 2, because a serial left in place would
    // take precedence. -s need not reset nth, which is ignored while a serial is set.
    board->serial.clear();
    board->chosen = true;
    return -1;
  case 's':
    // An empty serial means choice by index in board_choice, so it cannot be accepted as a serial.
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
      say("-r needs REQ,VALUE,INDEX[,LENGTH] (8, 16, 16 bits, length up to %d), not '%s'",
          QUARN_MAX_REQUEST_LENGTH, arg);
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
    // Only the int range is checked here; whether the endpoint can stream is decided in
    // resolve_stream.
    if (!parse_plain_int(arg, 0, 0x7fffffff, &stream->endpoint)) {
      say("-e needs an endpoint number, not '%s'", arg);
      return EXIT_USAGE;
    }
    return -1;
  case 'b':
    // The upper bound keeps the cast to int exact.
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
    // A limit of 0 stands for no limit in stream_settings, so it is refused as an argument.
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
  if (stream->block_size < 0)
    stream->block_size = quarn_stream::default_block_size();
  // A block size that cannot stream is what the rule names, not the count.
  if (stream->nblocks == 0)
    stream->nblocks = quarn_stream::default_nblocks(stream->block_size);
  std::string why =
      fusb_sysconfig::check_stream(stream->endpoint, stream->block_size, stream->nblocks);
  if (!why.empty())
    say("cannot stream: %s", why.c_str());
  return why.empty();
}

bool parse_plain_int(const char* s, int lo, int hi, int* out)
{
  // Signs, spaces and empty text are refused. Ten digits are enough for 2147483647, and their
  // maximum, 9999999999, fits a long long, so atoll cannot overflow. Leading zeros count towards
  // the ten. *out is written only on success.
  if (!*s || strlen(s) > 10 || strspn(s, "0123456789") != strlen(s))
    return false;
  long long v = atoll(s);
  if (v < lo || v > hi)
    return false;
  *out = static_cast<int>(v);
  return true;
}

void print_board_options(FILE* f, const char* direction, int endpoint)
{
  fprintf(f,
          "  -n, --index N         which board, counting from 0 (default 0)\n"
          "  -s, --serial SERIAL   the board with this serial number, instead of -n\n"
          "  -x, --fx2             count an FX2 controller without firmware as a board\n"
          "  -i, --interface N     interface to claim (default 0)\n"
          "  -a, --alt N           its alternate setting (default 0)\n"
          "  -e, --endpoint N      %s endpoint number, 1..15 (default %d)\n"
          "  -b, --block-size BYTES\n"
          "                        block size, a multiple of 512 up to %d (default %d)\n"
          "  -c, --count N         number of blocks (default %d bytes of buffers in all)\n",
          direction, endpoint, fusb_sysconfig::max_block_size(), quarn_stream::default_block_size(),
          fusb_sysconfig::default_buffer_size());
}

void print_request_and_help_options(FILE* f)
{
  fputs("  -r, --request REQ,VALUE,INDEX[,LENGTH]\n"
        "                        send vendor request REQ before streaming (repeatable);\n"
        "                        REQ with bit 7 set reads LENGTH bytes, printed in hex\n"
        "  -h, --help            this text\n"
        "      --version         the version\n",
        f);
}

}  // namespace board_tool
