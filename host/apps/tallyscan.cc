// tallyscan: checks that standard input carries the counting test pattern.
//
// Input: 16-bit words in host byte order.  Word k must carry k mod 4096 in
// bits 11..0 and a copy of bits 3..0 in bits 15..12.  Every word that breaks
// the pattern prints one line on standard output; when any did, a summary
// goes to standard error.  Exit status: 0 when every word passed, 1 when
// any failed, 2 when reading standard input failed or it is the output.

#include "standard_fds.h"
#include "write_all.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t BUFSIZE = 65536;  // words per read
const unsigned PERIOD = 4096;  // the counter is 12 bits wide
const int PIPE_SIZE = 1 << 20; // asked of a pipe on standard input
const int STEPS_SHOWN = 5;     // places in the summary

// Lines on standard error, best effort.
void note(const char* text)
{
  write_all(STDERR_FILENO, text, strlen(text));
}

uint16_t pattern_word(unsigned counter)
{
  return static_cast<uint16_t>(((counter & 0xf) << 12) | counter);
}

// Buffered report lines, formatted by hand: a capture that fails from its
// first word on prints one line per word, and printf would dominate.
class report_writer {
public:
  ~report_writer() { flush(); }

  void counter_line(uint64_t offset, unsigned expected, unsigned got)
  {
    reserve();
    char* p = d_buf + d_len;
    p = put_offset(p, offset);
    p = put_text(p, ": expected 0x");
    p = put_hex4(p, expected);
    p = put_text(p, ", got 0x");
    p = put_hex4(p, got);
    *p++ = '\n';
    d_len = static_cast<size_t>(p - d_buf);
  }

  void high_bits_line(uint64_t offset, unsigned word)
  {
    reserve();
    char* p = d_buf + d_len;
    p = put_offset(p, offset);
    p = put_text(p, ": bad high bits 0x");
    p = put_hex4(p, word);
    *p++ = '\n';
    d_len = static_cast<size_t>(p - d_buf);
  }

  // The exit status stays the verdict whatever becomes of the report, but
  // a report that cannot be written is said to be lost, once.
  void flush()
  {
    if (d_len && !write_all(STDOUT_FILENO, d_buf, d_len) && !d_lost) {
      d_lost = true;
      const char* why = strerror(errno);
      note("tallyscan: writing the report failed: ");
      note(why);
      note(" (its lines from here on are lost)\n");
    }
    d_len = 0;
  }

private:
  bool d_lost = false;
  static const size_t MAX_LINE = 64;

  void reserve()
  {
    if (d_len > sizeof(d_buf) - MAX_LINE)
      flush();
  }

  template <size_t N>
  static char* put_text(char* p, const char (&text)[N])
  {
    memcpy(p, text, N - 1);
    return p + N - 1;
  }

  // Four digits per table lookup: a failing capture is mostly digits.
  struct hex_table {
    char digits[65536][4];
    hex_table()
    {
      static const char hex[] = "0123456789abcdef";
      for (unsigned v = 0; v < 65536; v++)
        for (int i = 0; i < 4; i++)
          digits[v][i] = hex[(v >> (4 * (3 - i))) & 0xf];
    }
  };

  static char* put_hex4(char* p, unsigned v)
  {
    memcpy(p, s_hex.digits[v & 0xffff], 4);
    return p + 4;
  }

  // At least 8 digits, more once the index passes 2^32 words.
  static char* put_offset(char* p, uint64_t v)
  {
    if (v >> 32) {
      int n = 9;
      while (n < 16 && (v >> (4 * n)) != 0)
        n++;
      for (int i = n - 1; i >= 8; i--)
        *p++ = "0123456789abcdef"[(v >> (4 * i)) & 0xf];
    }
    p = put_hex4(p, static_cast<unsigned>(v >> 16));
    return put_hex4(p, static_cast<unsigned>(v));
  }

public:
  // The same digits for the summary line.
  static char* offset_text(char* p, uint64_t v) { return put_offset(p, v); }

private:
  static const hex_table s_hex;

  char d_buf[1 << 16];
  size_t d_len = 0;
};

const report_writer::hex_table report_writer::s_hex;

class checker {
public:
  checker()
  {
    // Long enough that the expected run for any block starts at
    // d_pattern[counter] and is contiguous.
    for (size_t i = 0; i < sizeof(d_pattern) / sizeof(d_pattern[0]); i++)
      d_pattern[i] = pattern_word(i % PERIOD);
  }

  bool ok() const { return d_ok; }

  // One line on standard error when any word failed: how many, the first,
  // and each place where got - expected changed, that is where the counter
  // went out of step (or back), with how far it jumped.
  void summary() const
  {
    if (d_ok)
      return;
    char line[512], first[24];
    *report_writer::offset_text(first, d_first_failure) = 0;
    int n = snprintf(line, sizeof(line),
                     "tallyscan: %" PRIu64 " words checked, %" PRIu64 " failed, the first at %s; "
                     "the counter went out of step at %" PRIu64 " place%s",
                     d_offset, d_failed, first, d_steps, d_steps == 1 ? "" : "s");
    for (uint64_t i = 0; i < d_steps && i < STEPS_SHOWN; i++) {
      char at[24];
      *report_writer::offset_text(at, d_step_at[i]) = 0;
      n += snprintf(line + n, sizeof(line) - n, "%s%+d at %s", i == 0 ? ": " : ", ",
                    d_step_by[i], at);
    }
    if (d_steps > STEPS_SHOWN)
      n += snprintf(line + n, sizeof(line) - n, ", ...");
    snprintf(line + n, sizeof(line) - n, "\n");
    note(line);
  }

  void scan(const uint16_t* words, size_t n)
  {
    // Whole runs that match cost one memcmp; only a run that differs is
    // checked word by word.
    while (n > 0) {
      size_t m = n < RUN ? n : RUN;
      if (memcmp(words, d_pattern + d_counter, m * sizeof(uint16_t)) == 0) {
        step_to(0);  // back in step, if it was out
        advance(m);
      }
      else {
        check_words(words, m);
      }
      words += m;
      n -= m;
    }
  }

  void flush() { d_report.flush(); }

private:
  static const size_t RUN = 4096;

  void advance(size_t m)
  {
    d_counter = static_cast<unsigned>((d_counter + m) & 0xfff);
    d_offset += m;
  }

  void check_words(const uint16_t* words, size_t m)
  {
    for (size_t i = 0; i < m; i++) {
      unsigned v = words[i];
      if ((v & 0xfff) != d_counter) {
        d_report.counter_line(d_offset, d_counter, v & 0xfff);
        step_to(((v & 0xfff) - d_counter) & 0xfff);
        failed();
      }
      else {
        step_to(0);
        if (((v >> 12) ^ v) & 0xf) {
          d_report.high_bits_line(d_offset, v);
          failed();
        }
      }
      advance(1);
    }
  }

  void failed()
  {
    if (d_ok)
      d_first_failure = d_offset;
    d_ok = false;
    d_failed++;
  }

  // got - expected (mod 4096) at the word d_offset is `diff`.
  void step_to(unsigned diff)
  {
    if (diff == d_diff)
      return;
    if (d_steps < STEPS_SHOWN) {
      int by = static_cast<int>((diff - d_diff) & 0xfff);
      d_step_by[d_steps] = by >= 2048 ? by - 4096 : by;
      d_step_at[d_steps] = d_offset;
    }
    d_steps++;
    d_diff = diff;
  }

  uint16_t d_pattern[RUN + PERIOD];
  unsigned d_counter = 0;
  uint64_t d_offset = 0;
  bool d_ok = true;
  uint64_t d_failed = 0;
  uint64_t d_first_failure = 0;
  unsigned d_diff = 0;  // got - expected of the last word, mod 4096
  uint64_t d_steps = 0;
  int d_step_by[STEPS_SHOWN] = {};
  uint64_t d_step_at[STEPS_SHOWN] = {};
  report_writer d_report;
};

checker s_checker;
uint16_t s_buf[BUFSIZE];

// Whether standard input is the very file standard output writes to (as in
// `tallyscan < f >> f`), which it would read its own report from.
bool input_is_output()
{
  struct stat in, out;
  return fstat(STDIN_FILENO, &in) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
         S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace

int main(int argc, char**)
{
  keep_standard_descriptors();
  if (input_is_output()) {
    note("tallyscan: standard input is the output file; nothing was checked\n");
    return 2;
  }
  if (argc > 1)
    note("tallyscan: arguments are ignored; the capture is read from standard input "
         "(tallyscan < FILE)\n");
  if (isatty(STDIN_FILENO))
    note("tallyscan: reading the capture from the terminal; feed it with tallyscan < FILE "
         "or PROGRAM | tallyscan\n");
  // Fewer, larger reads from a pipe; refused (and harmless) elsewhere.
  fcntl(STDIN_FILENO, F_SETPIPE_SZ, PIPE_SIZE);

  // Pipes deliver pieces of any size: a byte left over from one read is the
  // first byte of the next word.
  char* bytes = reinterpret_cast<char*>(s_buf);
  size_t carried = 0;
  for (;;) {
    ssize_t r = ::read(STDIN_FILENO, bytes + carried, sizeof(s_buf) - carried);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      int err = errno;
      s_checker.flush();
      const char* prefix = "tallyscan: read error: ";
      note(prefix);
      note(strerror(err));
      note("\n");
      s_checker.summary();
      return 2;
    }
    if (r == 0)
      break;
    size_t have = carried + static_cast<size_t>(r);
    size_t nwords = have / 2;
    s_checker.scan(s_buf, nwords);
    carried = have % 2;
    if (carried)
      bytes[0] = bytes[have - 1];
  }
  s_checker.flush();
  s_checker.summary();
  return s_checker.ok() ? 0 : 1;
}
