// SoapySDR's direct access to the stream's own blocks: acquire and release
// on receive and transmit, with the same stream, gaps and failures as
// readStream and writeStream.

#include "soapy_board_fixture.h"
#include "stream_checker.h"

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quarn_test;

const int BLOCK = 16384, NBLOCKS = 8;

class DirectAccess : public SoapyBoard {
protected:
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
// real time with a FIFO of an eighth of a second: one on demand always has
// more data than a host keeps up with.
TEST_F(DirectAccess, ReceiveGivesEveryElementInOrder)
{
  open(8 << 20, 1 << 20);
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

}  // namespace
