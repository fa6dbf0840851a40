// What a board's IN endpoint streams: the counting test pattern, or a
// 32-bit sequence number, by stream byte.

#include "emu_types.h"

#include <algorithm>
#include <cstring>

namespace quarn_test {

namespace {

const size_t COUNTING_PERIOD = 4096 * 2;  // bytes: the 12-bit counter's words

// Two periods of the counting pattern, so that any stretch of up to one
// period starts somewhere in the first.
const unsigned char* counting_table()
{
  static unsigned char table[2 * COUNTING_PERIOD];
  static bool made = [] {
    for (unsigned k = 0; k < 2 * 4096; k++) {
      unsigned c = k & 0xfff;
      uint16_t w = static_cast<uint16_t>(((c & 0xf) << 12) | c);
      memcpy(table + 2 * k, &w, 2);
    }
    return true;
  }();
  (void)made;
  return table;
}

}  // namespace

void fill_stream(stream_kind kind, uint64_t pos, unsigned char* out, size_t n)
{
  if (kind == stream_kind::counting16) {
    const unsigned char* table = counting_table();
    while (n > 0) {
      size_t off = static_cast<size_t>(pos % COUNTING_PERIOD);
      size_t m = std::min(n, COUNTING_PERIOD);
      memcpy(out, table + off, m);
      out += m, pos += m, n -= m;
    }
    return;
  }
  // Whole 32-bit values in host order; any start position works.
  while (n > 0) {
    uint32_t v = static_cast<uint32_t>(pos / 4);
    size_t off = pos % 4;
    if (off == 0 && n >= 4) {
      size_t words = n / 4;
      for (size_t i = 0; i < words; i++, v++)
        memcpy(out + 4 * i, &v, 4);
      out += 4 * words, pos += 4 * words, n -= 4 * words;
      continue;
    }
    unsigned char b[4];
    memcpy(b, &v, 4);
    size_t m = std::min(4 - off, n);
    memcpy(out, b + off, m);
    out += m, pos += m, n -= m;
  }
}

}  // namespace quarn_test
