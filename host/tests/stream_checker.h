// Checks stream bytes read from an emulated board against what it sends.
#ifndef INCLUDED_QUARN_TESTS_STREAM_CHECKER_H
#define INCLUDED_QUARN_TESTS_STREAM_CHECKER_H

#include "usb_emu.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace quarn_test {

// Reads a stream and checks it against what the board sends, byte by byte.
class stream_checker {
public:
  // `pos`: the stream byte the first byte checked must be.
  explicit stream_checker(stream_kind kind, uint64_t pos = 0) : d_kind(kind), d_pos(pos) {}

  // Checks `n` bytes that follow the ones checked so far; false when they
  // differ (first_bad() tells where the first difference of all is).
  bool check(const unsigned char* data, size_t n)
  {
    d_expect.resize(n);
    fill_pattern(d_kind, d_pos, d_expect.data(), n);
    if (memcmp(d_expect.data(), data, n) != 0) {
      for (size_t i = 0; i < n && d_first_bad == UINT64_MAX; i++)
        if (d_expect[i] != data[i])
          d_first_bad = d_pos + i;
      d_pos += n;
      return false;
    }
    d_pos += n;
    return true;
  }

  uint64_t pos() const { return d_pos; }
  uint64_t first_bad() const { return d_first_bad; }

private:
  stream_kind d_kind;
  uint64_t d_pos;
  uint64_t d_first_bad = UINT64_MAX;
  std::vector<unsigned char> d_expect;
};

}  // namespace quarn_test

#endif
