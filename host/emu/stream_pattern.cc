// What a board's IN endpoint streams, by stream byte: the counting test
// pattern, a 32-bit sequence number, or a signal (a file's samples, a tone,
// or what its OUT endpoint took).

#include "board_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn_test {

namespace {

const size_t COUNTING_PERIOD = 4096 * 2;  // bytes: the 12-bit counter's words

// One period of the counting pattern.
const unsigned char* counting_table()
{
  static unsigned char table[COUNTING_PERIOD];
  static bool made = [] {
    for (unsigned k = 0; k < 4096; k++) {
      uint16_t w = static_cast<uint16_t>(((k & 0xf) << 12) | k);
      memcpy(table + 2 * k, &w, 2);
    }
    return true;
  }();
  (void)made;
  return table;
}

// `period` bytes at `data`, repeated, from stream byte `pos` on.
void fill_looped(const unsigned char* data, size_t period, uint64_t pos, unsigned char* out,
                 size_t n)
{
  while (n > 0) {
    size_t off = static_cast<size_t>(pos % period);
    size_t m = std::min(n, period - off);
    memcpy(out, data + off, m);
    out += m, pos += m, n -= m;
  }
}

// Whole 4-byte values of `value(k)` for element k, from stream byte `pos`
// on; any start position works.
template <typename Value>
void fill_elements(uint64_t pos, unsigned char* out, size_t n, Value value)
{
  while (n > 0) {
    uint64_t k = pos / 4;
    size_t off = pos % 4;
    if (off == 0 && n >= 4) {
      // Whole elements, straight into `out`.
      size_t whole = n / 4;
      for (size_t i = 0; i < whole; i++)
        value(k + i, out + 4 * i);
      out += 4 * whole, pos += 4 * whole, n -= 4 * whole;
      continue;
    }
    unsigned char b[4];
    value(k, b);
    size_t m = std::min(4 - off, n);
    memcpy(out, b + off, m);
    out += m, pos += m, n -= m;
  }
}

void fill_sequence(uint64_t pos, unsigned char* out, size_t n)
{
  fill_elements(pos, out, n, [](uint64_t k, unsigned char* b) {
    uint32_t v = static_cast<uint32_t>(k);
    memcpy(b, &v, 4);
  });
}

int16_t full_scale(double x)
{
  return static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, x * 32768))));
}

void fill_tone(const shared_board& b, uint64_t pos, unsigned char* out, size_t n)
{
  const long double hz = b.signal.tone_hz, rate = b.signal.sample_rate;
  const double a = b.signal.amplitude;
  fill_elements(pos, out, n, [&](uint64_t k, unsigned char* e) {
    // The phase from the turns so far, exact for any element.
    long double turns = std::fmod(hz * static_cast<long double>(k), rate) / rate;
    double phase = static_cast<double>(2 * M_PI * turns);
    int16_t iq[2] = {full_scale(a * std::cos(phase)), full_scale(a * std::sin(phase))};
    memcpy(e, iq, 4);
  });
}

// A file of a process's own, mapped or open once: the signal's files are
// read whenever a transfer fills.
class signal_files {
public:
  static signal_files& get()
  {
    static signal_files* f = new signal_files;  // never destroyed: the clock may still use it
    return *f;
  }
  // The whole of `path`, mapped; empty when it cannot be.
  std::pair<const unsigned char*, size_t> mapped(const std::string& path)
  {
    std::lock_guard<std::mutex> g(d_lock);
    auto it = d_maps.find(path);
    if (it != d_maps.end())
      return it->second;
    std::pair<const unsigned char*, size_t> m{nullptr, 0};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED)
        m = {static_cast<const unsigned char*>(p), static_cast<size_t>(st.st_size)};
    }
    if (fd >= 0)
      ::close(fd);
    return d_maps[path] = m;
  }
  // `path` open to read as it grows; -1 when it cannot be.
  int growing(const std::string& path)
  {
    std::lock_guard<std::mutex> g(d_lock);
    auto it = d_fds.find(path);
    if (it != d_fds.end())
      return it->second;
    return d_fds[path] = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }

private:
  std::mutex d_lock;
  std::map<std::string, std::pair<const unsigned char*, size_t>> d_maps;
  std::map<std::string, int> d_fds;
};

void fill_file(const shared_board& b, uint64_t pos, unsigned char* out, size_t n)
{
  auto [data, size] = signal_files::get().mapped(b.signal.path);
  if (size == 0)
    memset(out, 0, n);
  else
    fill_looped(data, size, pos, out, n);
}

// What OUT took, from the IN byte where it was first heard on; silence
// before that and where OUT has not taken as much yet.
void fill_loopback(const shared_board& b, uint64_t pos, unsigned char* out, size_t n)
{
  memset(out, 0, n);
  if (!b.signal.heard)
    return;
  uint64_t from = b.signal.heard_from;
  if (pos + n <= from)
    return;
  size_t skip = pos < from ? static_cast<size_t>(from - pos) : 0;
  int fd = signal_files::get().growing(b.signal.path);
  if (fd < 0)
    return;
  ssize_t r = pread(fd, out + skip, n - skip, static_cast<off_t>(pos + skip - from));
  (void)r;  // what is not there yet stays silence
}

}  // namespace

void fill_pattern(stream_kind kind, uint64_t pos, unsigned char* out, size_t n)
{
  if (kind == stream_kind::sequence32)
    fill_sequence(pos, out, n);
  else
    fill_looped(counting_table(), COUNTING_PERIOD, pos, out, n);
}

void fill_stream(const shared_board& b, uint64_t pos, unsigned char* out, size_t n)
{
  switch (b.stream) {
  case stream_kind::counting16:
  case stream_kind::sequence32:
    return fill_pattern(b.stream, pos, out, n);
  case stream_kind::tone:
    return fill_tone(b, pos, out, n);
  case stream_kind::file:
    return fill_file(b, pos, out, n);
  case stream_kind::loopback:
    return fill_loopback(b, pos, out, n);
  }
}

}  // namespace quarn_test
