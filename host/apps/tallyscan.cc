// tallyscan: checks that standard input carries the counting test pattern.
//
// Input: 16-bit words in host byte order.  Word k must carry k mod 4096 in
// bits 11..0 and a copy of bits 3..0 in bits 15..12.  Every word that breaks
// the pattern prints one line on standard output.  Exit status: 0 when every
// word passed, 1 when any failed, 2 when reading standard input failed.

#include "write_all.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

const size_t BUFSIZE = 65536;  // words per read
const unsigned PERIOD = 4096;  // the counter is 12 bits wide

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

  // Report output is best effort; the exit status stays the verdict.
  void flush()
  {
    write_all(STDOUT_FILENO, d_buf, d_len);
    d_len = 0;
  }

private:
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

  static char* put_hex(char* p, uint64_t v, int digits)
  {
    static const char hex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; i--)
      *p++ = hex[(v >> (4 * i)) & 0xf];
    return p;
  }

  static char* put_hex4(char* p, unsigned v) { return put_hex(p, v, 4); }

  // At least 8 digits, more once the index passes 2^32 words.
  static char* put_offset(char* p, uint64_t v)
  {
    int n = 8;
    while (n < 16 && (v >> (4 * n)) != 0)
      n++;
    return put_hex(p, v, n);
  }

  char d_buf[1 << 16];
  size_t d_len = 0;
};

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

  void scan(const uint16_t* words, size_t n)
  {
    // Whole runs that match cost one memcmp; only a run that differs is
    // checked word by word.
    while (n > 0) {
      size_t m = n < RUN ? n : RUN;
      if (memcmp(words, d_pattern + d_counter, m * sizeof(uint16_t)) == 0)
        advance(m);
      else
        check_words(words, m);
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
        d_ok = false;
      }
      else if (((v >> 12) ^ v) & 0xf) {
        d_report.high_bits_line(d_offset, v);
        d_ok = false;
      }
      advance(1);
    }
  }

  uint16_t d_pattern[RUN + PERIOD];
  unsigned d_counter = 0;
  uint64_t d_offset = 0;
  bool d_ok = true;
  report_writer d_report;
};

checker s_checker;
uint16_t s_buf[BUFSIZE];

}  // namespace

int main()
{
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
      const char* text = strerror(err);
      write_all(STDERR_FILENO, prefix, strlen(prefix));
      write_all(STDERR_FILENO, text, strlen(text));
      write_all(STDERR_FILENO, "\n", 1);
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
  return s_checker.ok() ? 0 : 1;
}
