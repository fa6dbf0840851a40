// SoapySDR's direct access to the stream's own blocks: acquire and release
// on receive and transmit, with the same stream, gaps and failures as
// readStream and writeStream.

#include "soapy_board_fixture.h"
#include "stream_checker.h"

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quarn_test;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

const int BLOCK = 16384, NBLOCKS = 8;

// The module's log lines while a test runs.
std::mutex s_lines_lock;
std::string s_lines;

void keep_line(const SoapySDRLogLevel, const char* message)
{
  std::lock_guard<std::mutex> g(s_lines_lock);
  s_lines += std::string(message) + "\n";
}

std::string lines()
{
  std::lock_guard<std::mutex> g(s_lines_lock);
  return s_lines;
}

long ms_since(steady::time_point t0)
{
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(steady::now() - t0).count());
}

class DirectAccess : public SoapyBoard {
protected:
  void SetUp() override
  {
    {
      std::lock_guard<std::mutex> g(s_lines_lock);
      s_lines.clear();
    }
    SoapySDR::registerLogHandler(keep_line);
  }
  void TearDown() override
  {
    SoapyBoard::TearDown();
    SoapySDR::registerLogHandler(nullptr);
  }

  // On demand unless `rate` is given.
  void open(uint64_t rate = 0, size_t fifo = 16384)
  {
    add_board();
    if (rate)
      d_board->set_realtime(rate, fifo);
    make_device("driver=quarn");
  }

  SoapySDR::Stream* stream(int direction, const char* format = SOAPY_SDR_CS16)
  {
    SoapySDR::Stream* s = d_dev->setupStream(
        direction, format, {0},
        {{"block_size", std::to_string(BLOCK)}, {"nblocks", std::to_string(NBLOCKS)}});
    EXPECT_NE(s, nullptr);
    return s;
  }

  int acquire(SoapySDR::Stream* s, size_t& handle, const void*& at, long timeout_us = 1000000)
  {
    const void* buffs[1] = {nullptr};
    int flags = 0;
    long long t = 0;
    int r = d_dev->acquireReadBuffer(s, handle, buffs, flags, t, timeout_us);
    at = buffs[0];
    return r;
  }

  // As acquire, past the overflows that a host which fell behind for a
  // moment reports where the board's FIFO held: what the board lost is
  // what the test counts.
  int acquire_data(SoapySDR::Stream* s, size_t& handle, const void*& at)
  {
    int r;
    while ((r = acquire(s, handle, at)) == SOAPY_SDR_OVERFLOW) {
    }
    return r;
  }
};

// Every element in order, from buffers that lie in the blocks the handles
// name, two held at once, and a readStream between acquires.  A board in
// real time with a FIFO of half a second, which bridges what a sanitizer's
// build on a loaded machine stalls (an eighth did not, once): one on
// demand always has more data than a host keeps up with.
TEST_F(DirectAccess, ReceiveGivesEveryElementInOrder)
{
  open(8 << 20, 4 << 20);
  SoapySDR::Stream* rx = stream(SOAPY_SDR_RX);
  ASSERT_EQ(d_dev->getNumDirectAccessBuffers(rx), static_cast<size_t>(NBLOCKS));
  ASSERT_EQ(d_dev->activateStream(rx), 0);
  std::set<void*> blocks;
  for (size_t h = 0; h < NBLOCKS; h++) {
    void* buffs[1] = {nullptr};
    ASSERT_EQ(d_dev->getDirectAccessBufferAddrs(rx, h, buffs), 0);
    blocks.insert(buffs[0]);
  }
  EXPECT_EQ(blocks.size(), static_cast<size_t>(NBLOCKS)) << "a block of its own each";

  stream_checker chk(stream_kind::sequence32);
  auto in_block = [&](size_t h, const void* at, int elements) {
    void* buffs[1] = {nullptr};
    d_dev->getDirectAccessBufferAddrs(rx, h, buffs);
    const char* base = static_cast<const char*>(buffs[0]);
    const char* p = static_cast<const char*>(at);
    return p >= base && p + elements * 4 <= base + BLOCK;
  };
  while (chk.pos() < (4u << 20)) {
    size_t h1 = 0, h2 = 0;
    const void *a1 = nullptr, *a2 = nullptr;
    int n1 = acquire_data(rx, h1, a1);
    int n2 = acquire_data(rx, h2, a2);
    ASSERT_GT(n1, 0);
    ASSERT_GT(n2, 0);
    ASSERT_NE(h1, h2);
    EXPECT_TRUE(in_block(h1, a1, n1) && in_block(h2, a2, n2));
    ASSERT_TRUE(chk.check(static_cast<const unsigned char*>(a1), size_t(n1) * 4));
    ASSERT_TRUE(chk.check(static_cast<const unsigned char*>(a2), size_t(n2) * 4));
    d_dev->releaseReadBuffer(rx, h1);
    d_dev->releaseReadBuffer(rx, h2);
    // Part of a block through readStream, an odd element count: the next
    // acquire goes on after it.
    std::vector<unsigned char> buf(999 * 4);
    void* buffs[1] = {buf.data()};
    int flags = 0;
    long long t = 0;
    int r;
    while ((r = d_dev->readStream(rx, buffs, 999, flags, t, 1000000)) == SOAPY_SDR_OVERFLOW) {
    }
    ASSERT_GT(r, 0);
    ASSERT_TRUE(chk.check(buf.data(), size_t(r) * 4));
  }
  EXPECT_EQ(d_board->realtime().hole_count, 0u);
  d_dev->deactivateStream(rx);
  d_dev->closeStream(rx);
}

// A short packet that ends a transfer inside an element: readStream
// gives that element whole, joined from the two blocks, in CS16 and
// converted alike, and every element after it in order.  A board on demand
// (the only kind with short packets) loses nothing, but a slow build may
// still see a gap reported, after which the elements begin afresh: one
// before the split element leaves nothing to check.
class DirectAccessFormats : public DirectAccess,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(DirectAccessFormats, ReadJoinsAnElementThatAShortPacketSplit)
{
  const char* format = GetParam();
  open();
  stream_faults f;
  f.short_packet_at = 3 * BLOCK + 1002;  // half an element
  d_board->set_stream_faults(f);
  SoapySDR::Stream* rx = stream(SOAPY_SDR_RX, format);
  ASSERT_EQ(d_dev->activateStream(rx), 0);
  const bool cs16 = std::string(format) == SOAPY_SDR_CS16;
  const uint32_t split = static_cast<uint32_t>(f.short_packet_at / 4);
  std::vector<float> got(2 * 999);
  uint32_t next = 0;
  while (next < 64 * 1024) {
    void* buffs[1] = {got.data()};
    int flags = 0;
    long long t = 0;
    int r = d_dev->readStream(rx, buffs, 999, flags, t, 1000000);
    if (r == SOAPY_SDR_OVERFLOW && next <= split)
      GTEST_SKIP() << "a gap reported at element " << next << ", before the split one";
    if (r == SOAPY_SDR_OVERFLOW)
      break;
    ASSERT_GT(r, 0);
    for (int k = 0; k < r; k++, next++) {
      int16_t i = static_cast<int16_t>(next & 0xffff), q = static_cast<int16_t>(next >> 16);
      if (cs16) {
        uint32_t v;
        memcpy(&v, reinterpret_cast<const char*>(got.data()) + 4 * k, 4);
        ASSERT_EQ(v, next) << "element " << next;
      }
      else {
        ASSERT_EQ(got[2 * k], i / 32768.0f) << "element " << next;
        ASSERT_EQ(got[2 * k + 1], q / 32768.0f) << "element " << next;
      }
    }
  }
  d_dev->deactivateStream(rx);
  d_dev->closeStream(rx);
}

INSTANTIATE_TEST_SUITE_P(Cs16AndConverted, DirectAccessFormats,
                         ::testing::Values(SOAPY_SDR_CS16, SOAPY_SDR_CF32));

// The host that does not acquire for a while: the board loses data in real
// time.  The elements before the gap come first, then one
// SOAPY_SDR_OVERFLOW, then the elements after it, as readStream gives them.
// A loaded machine may fall behind again later: each gap is told once, so
// two overflows never come one after the other.
TEST_F(DirectAccess, OverflowComesOnceAfterTheElementsBeforeTheGap)
{
  open(8 << 20);
  SoapySDR::Stream* rx = stream(SOAPY_SDR_RX);
  ASSERT_EQ(d_dev->activateStream(rx), 0);
  stream_checker chk(stream_kind::sequence32);
  size_t h = 0;
  const void* at = nullptr;
  int n = acquire(rx, h, at);
  ASSERT_GT(n, 0);
  ASSERT_TRUE(chk.check(static_cast<const unsigned char*>(at), size_t(n) * 4));
  d_dev->releaseReadBuffer(rx, h);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 800 KiB of the board
  int overflows = 0;
  uint64_t after = 0;
  bool last_was_overflow = false;
  while (after < (256u << 10)) {
    int r = acquire(rx, h, at);
    ASSERT_NE(r, SOAPY_SDR_TIMEOUT);
    if (r == SOAPY_SDR_OVERFLOW) {
      ASSERT_FALSE(last_was_overflow) << "a gap told twice";
      overflows++;
      last_was_overflow = true;
      continue;
    }
    last_was_overflow = false;
    ASSERT_GT(r, 0) << SoapySDR_errToStr(r);
    const unsigned char* p = static_cast<const unsigned char*>(at);
    if (overflows == 0)
      ASSERT_TRUE(chk.check(p, size_t(r) * 4)) << "the elements before the gap are whole";
    else
      after += size_t(r) * 4;
    d_dev->releaseReadBuffer(rx, h);
  }
  EXPECT_GE(overflows, 1);
  EXPECT_GT(d_board->realtime().hole_count, 0u);
  d_dev->deactivateStream(rx);
  d_dev->closeStream(rx);
}

// Every element written into the blocks reaches the board in order, the
// last burst's end included; a converted format has no direct buffers.
TEST_F(DirectAccess, TransmitSendsEveryElementInOrder)
{
  open();
  SoapySDR::Stream* cf32 = stream(SOAPY_SDR_TX, SOAPY_SDR_CF32);
  EXPECT_EQ(d_dev->getNumDirectAccessBuffers(cf32), 0u);
  d_dev->closeStream(cf32);
  SoapySDR::Stream* tx = stream(SOAPY_SDR_TX);
  ASSERT_EQ(d_dev->getNumDirectAccessBuffers(tx), static_cast<size_t>(NBLOCKS));
  ASSERT_EQ(d_dev->activateStream(tx), 0);
  std::string out(1 << 20, '\0');
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<char>(i * 7 + (i >> 11));
  size_t sent = 0;
  while (sent < out.size()) {
    size_t h = 0;
    void* buffs[1] = {nullptr};
    int room = d_dev->acquireWriteBuffer(tx, h, buffs, 1000000);
    ASSERT_EQ(room, BLOCK / 4);
    // Less than a block now and then: a short transfer, then on.
    size_t elements = std::min<size_t>((sent / BLOCK) % 3 ? room : 1000, (out.size() - sent) / 4);
    memcpy(buffs[0], out.data() + sent, elements * 4);
    sent += elements * 4;
    int flags = sent == out.size() ? SOAPY_SDR_END_BURST : 0;
    d_dev->releaseWriteBuffer(tx, h, elements, flags);
  }
  EXPECT_EQ(d_board->received(), out) << "every byte, in order";
  d_dev->deactivateStream(tx);
  d_dev->closeStream(tx);
}

// A caller's mistake with a handle is said and leaves the stream as it
// was: a release twice over, of a handle never lent, or of one beyond the
// blocks (cut to an int it would name a lent block).
struct misuse_case {
  const char* name;
  size_t handle;  // released after buffer 1 was acquired and released
};

void PrintTo(const misuse_case& c, std::ostream* os)
{
  *os << c.name;
}

class DirectMisuse : public DirectAccess, public ::testing::WithParamInterface<misuse_case> {};

TEST_P(DirectMisuse, TransmitGoesOnAfterAHandleItDidNotLend)
{
  open();
  SoapySDR::Stream* tx = stream(SOAPY_SDR_TX);
  ASSERT_EQ(d_dev->activateStream(tx), 0);
  size_t h = 0;
  void* buffs[1] = {nullptr};
  ASSERT_EQ(d_dev->acquireWriteBuffer(tx, h, buffs, 1000000), BLOCK / 4);
  int flags = 0;
  d_dev->releaseWriteBuffer(tx, h, BLOCK / 4, flags);
  const size_t wrong = GetParam().handle == SIZE_MAX ? h : GetParam().handle;
  d_dev->releaseWriteBuffer(tx, wrong, BLOCK / 4, flags);
  EXPECT_NE(lines().find("quarn: releaseWriteBuffer: handle " + std::to_string(wrong) +
                         " is not one the stream lent; the stream goes on"),
            std::string::npos) << lines();

  std::vector<uint32_t> out(4096, 7);
  const void* wbuffs[1] = {out.data()};
  EXPECT_EQ(d_dev->writeStream(tx, wbuffs, out.size(), flags, 0, 1000000), int(out.size()));
  EXPECT_EQ(d_dev->acquireWriteBuffer(tx, h, buffs, 1000000), BLOCK / 4);
  d_dev->releaseWriteBuffer(tx, h, BLOCK / 4, flags);
  size_t mask = 0;
  long long t = 0;
  int status;
  while ((status = d_dev->readStreamStatus(tx, mask, flags, t, 0)) == SOAPY_SDR_UNDERFLOW) {
  }
  EXPECT_EQ(status, SOAPY_SDR_TIMEOUT) << "the stream has not failed";
  EXPECT_EQ(d_dev->deactivateStream(tx), 0);
  EXPECT_EQ(lines().find("were not sent"), std::string::npos) << lines();
  EXPECT_EQ(d_board->received().size(), 3u * BLOCK) << "every block sent once";
  d_dev->closeStream(tx);
}

TEST_P(DirectMisuse, ReceiveGoesOnAfterAHandleItDidNotLend)
{
  open();
  SoapySDR::Stream* rx = stream(SOAPY_SDR_RX);
  ASSERT_EQ(d_dev->activateStream(rx), 0);
  size_t h = 0, kept = 0;
  const void* at = nullptr;
  int n = acquire_data(rx, h, at);
  ASSERT_GT(n, 0);
  d_dev->releaseReadBuffer(rx, h);
  n = acquire_data(rx, kept, at);  // lent while the wrong handle goes back
  ASSERT_GT(n, 0);
  const size_t wrong = GetParam().handle == SIZE_MAX ? h : GetParam().handle;
  d_dev->releaseReadBuffer(rx, wrong);
  EXPECT_NE(lines().find("quarn: releaseReadBuffer: handle " + std::to_string(wrong) +
                         " is not one the stream lent; the stream goes on"),
            std::string::npos) << lines();
  // The kept block is still lent: its bytes are still the stream's next.
  const uint32_t first = *static_cast<const uint32_t*>(at);
  d_dev->releaseReadBuffer(rx, kept);
  EXPECT_EQ(lines().find("handle " + std::to_string(kept) + " is not"), std::string::npos)
      << "the kept block was still lent";
  uint32_t expect = first + static_cast<uint32_t>(n);
  for (int i = 0; i < 4; i++) {
    ASSERT_GT(n = acquire_data(rx, h, at), 0);
    EXPECT_EQ(*static_cast<const uint32_t*>(at), expect) << "block " << i << " after it";
    expect = *static_cast<const uint32_t*>(at) + static_cast<uint32_t>(n);
    d_dev->releaseReadBuffer(rx, h);
  }
  d_dev->deactivateStream(rx);
  d_dev->closeStream(rx);
}

INSTANTIATE_TEST_SUITE_P(
    Handles, DirectMisuse,
    ::testing::Values(misuse_case{"released twice", SIZE_MAX}, misuse_case{"never lent", 5},
                      misuse_case{"beyond the blocks", (size_t{1} << 32) + 1}),
    [](const ::testing::TestParamInfo<misuse_case>& i) {
      std::string n = i.param.name;
      for (char& c : n)
        c = c == ' ' ? '_' : c;
      return n;
    });

// With every block it may lend lent, an acquire waits its timeout out
// (another thread may give one back), and takes one that comes back
// meanwhile.
TEST_F(DirectAccess, AcquireWithEveryBlockLentWaitsForOneToComeBack)
{
  open();
  SoapySDR::Stream* rx = stream(SOAPY_SDR_RX);
  SoapySDR::Stream* tx = stream(SOAPY_SDR_TX);
  ASSERT_EQ(d_dev->activateStream(rx), 0);
  ASSERT_EQ(d_dev->activateStream(tx), 0);
  std::vector<size_t> rx_lent, tx_lent;
  for (int i = 0; i < NBLOCKS / 2; i++) {
    size_t h = 0;
    const void* at = nullptr;
    ASSERT_GT(acquire_data(rx, h, at), 0);
    rx_lent.push_back(h);
  }
  for (int i = 0; i < NBLOCKS; i++) {
    size_t h = 0;
    void* buffs[1] = {nullptr};
    ASSERT_EQ(d_dev->acquireWriteBuffer(tx, h, buffs, 1000000), BLOCK / 4);
    tx_lent.push_back(h);
  }
  std::vector<uint32_t> out(4096, 7);
  const void* wbuffs[1] = {out.data()};
  int flags = 0;
  struct call {
    const char* name;
    std::function<int()> run;
  };
  const call calls[] = {
      {"acquireReadBuffer", [&] { size_t h; const void* at; return acquire(rx, h, at, 300000); }},
      {"acquireWriteBuffer", [&] { size_t h; void* b[1]; return d_dev->acquireWriteBuffer(tx, h, b, 300000); }},
      {"writeStream", [&] { return d_dev->writeStream(tx, wbuffs, out.size(), flags, 0, 300000); }},
  };
  for (const call& c : calls) {
    SCOPED_TRACE(c.name);
    auto t0 = steady::now();
    EXPECT_EQ(c.run(), SOAPY_SDR_TIMEOUT);
    EXPECT_GE(ms_since(t0), 250) << "it spun";
  }
  // A block given back by another thread ends the wait with it.
  std::thread giver([&] {
    std::this_thread::sleep_for(milliseconds(100));
    d_dev->releaseReadBuffer(rx, rx_lent.back());
    d_dev->releaseWriteBuffer(tx, tx_lent.back(), BLOCK / 4, flags);
  });
  size_t h = 0;
  const void* at = nullptr;
  int got;
  while ((got = acquire(rx, h, at, 5000000)) == SOAPY_SDR_OVERFLOW) {
  }
  EXPECT_GT(got, 0);
  void* b[1] = {nullptr};
  EXPECT_EQ(d_dev->acquireWriteBuffer(tx, h, b, 5000000), BLOCK / 4);
  giver.join();
  d_dev->deactivateStream(rx);
  d_dev->deactivateStream(tx);
  d_dev->closeStream(rx);
  d_dev->closeStream(tx);
}

}  // namespace
