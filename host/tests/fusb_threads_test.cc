// Several endpoint handles on one libusb context, each used by its own
// thread: full duplex on one board, and two boards at once.  Whichever
// thread handles events runs the others' callbacks, so these are the tests
// that ThreadSanitizer must see clean.

#include "stream_checker.h"
#include "usb_emu.h"

#include <quarn/fusb.h>
#include <quarn/quarn_ids.h>
#include <quarn/quarn_prims.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quarn_test;
using std::chrono::milliseconds;

const int IN_EP = 6;
const int OUT_EP = 2;

// What one reading thread saw.
struct read_outcome {
  uint64_t checked = 0;     // bytes that matched the board's stream
  uint64_t first_bad = UINT64_MAX;
  int failed_reads = 0;     // -1 results
  int short_reads = 0;      // fewer bytes than asked: a second without data
};

// Reads `total` bytes from a started stream in `chunk`-byte reads, checking
// every byte against what the board sends from `start` on.
read_outcome read_all(fusb_ephandle& ep, uint64_t start, uint64_t total, int chunk)
{
  read_outcome o;
  stream_checker chk(stream_kind::sequence32, start);
  std::vector<unsigned char> buf(static_cast<size_t>(chunk));
  while (o.checked < total) {
    int want = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(chunk), total - o.checked));
    int got = ep.read(buf.data(), want);
    if (got < 0) {
      o.failed_reads++;
      break;
    }
    if (got < want)
      o.short_reads++;
    if (!chk.check(buf.data(), static_cast<size_t>(got))) {
      o.first_bad = chk.first_bad();
      break;
    }
    o.checked += static_cast<uint64_t>(got);
    if (o.short_reads > 3)
      break;
  }
  return o;
}

std::string pseudo_random(size_t n, uint32_t seed)
{
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  return s;
}

// Writes all of `data` in `chunk`-byte pieces and waits for it to go out;
// false when a write failed or accepted nothing for a second.
bool write_all(fusb_ephandle& ep, const std::string& data, size_t chunk)
{
  size_t at = 0;
  while (at < data.size()) {
    int n = static_cast<int>(std::min(chunk, data.size() - at));
    int r = ep.write(data.data() + at, n);
    if (r <= 0)
      return false;
    at += static_cast<size_t>(r);
  }
  ep.wait_for_completion();
  return true;
}

// Two boards on one context, each opened with interface 0 claimed.
class SharedContext : public ::testing::Test {
protected:
  void SetUp() override
  {
    for (int i = 0; i < 2; i++) {
      d_boards[i] = &d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
      d_boards[i]->set_stream(stream_kind::sequence32);
    }
    quarn_one_time_init(&d_ctx);
    ASSERT_NE(d_ctx, nullptr);
    for (int i = 0; i < 2; i++) {
      libusb_device* dev = quarn_find_device(i, false, d_ctx);
      ASSERT_NE(dev, nullptr);
      d_udh[i] = quarn_open_interface(dev, 0, 0);
      ASSERT_NE(d_udh[i], nullptr);
      d_dev[i].reset(fusb_sysconfig::make_devhandle(d_udh[i], d_ctx));
    }
  }

  void TearDown() override
  {
    for (int i = 0; i < 2; i++) {
      d_dev[i].reset();
      if (d_udh[i])
        quarn_close_interface(d_udh[i]);
    }
    quarn_deinit(d_ctx);
  }

  std::unique_ptr<fusb_ephandle> started(int board, int endpoint, bool input, int block_size,
                                         int nblocks)
  {
    std::unique_ptr<fusb_ephandle> ep(
        d_dev[board]->make_ephandle(endpoint, input, block_size, nblocks));
    EXPECT_NE(ep, nullptr);
    EXPECT_TRUE(ep && ep->start());
    return ep;
  }

  emulated_bus d_bus;
  emulated_device* d_boards[2] = {};
  libusb_context* d_ctx = nullptr;
  libusb_device_handle* d_udh[2] = {};
  std::unique_ptr<fusb_devhandle> d_dev[2];
};

TEST_F(SharedContext, FullDuplexOnOneBoard)
{
  const uint64_t bytes = 2 << 20;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    const uint64_t from = d_boards[0]->bytes_streamed();
    std::unique_ptr<fusb_ephandle> in = started(0, IN_EP, true, 4096, 16);
    std::unique_ptr<fusb_ephandle> out = started(0, OUT_EP, false, 16384, 8);
    ASSERT_TRUE(in && out);
    const size_t sent_before = d_boards[0]->received().size();
    const std::string data = pseudo_random(bytes + 1000 * round, 7 + round);

    bool wrote = false;
    std::thread tx([&] { wrote = write_all(*out, data, 10000); });
    read_outcome rx = read_all(*in, from, bytes, 30000);
    tx.join();

    EXPECT_EQ(rx.checked, bytes) << "first bad byte " << rx.first_bad;
    EXPECT_EQ(rx.short_reads, 0);
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(d_boards[0]->received().substr(sent_before) == data) << "output bytes differ";
    EXPECT_TRUE(in->stop());
    EXPECT_TRUE(out->stop());
  }
}

TEST_F(SharedContext, TwoBoardsFromTwoThreads)
{
  const uint64_t bytes = 3 << 20;
  std::unique_ptr<fusb_ephandle> a = started(0, IN_EP, true, 16384, 8);
  std::unique_ptr<fusb_ephandle> b = started(1, IN_EP, true, 512, 64);
  ASSERT_TRUE(a && b);
  read_outcome ra, rb;
  std::thread other([&] { rb = read_all(*b, 0, bytes, 7000); });
  ra = read_all(*a, 0, bytes, 65536);
  other.join();
  for (const read_outcome* o : {&ra, &rb}) {
    EXPECT_EQ(o->checked, bytes) << "first bad byte " << o->first_bad;
    EXPECT_EQ(o->short_reads, 0) << "a read waited out its second while data flowed";
    EXPECT_EQ(o->failed_reads, 0);
  }
}

// One stream starts and stops over and over while the other goes on.
TEST_F(SharedContext, StoppingOneStreamLeavesTheOtherRunning)
{
  std::unique_ptr<fusb_ephandle> steady_in = started(0, IN_EP, true, 4096, 32);
  std::unique_ptr<fusb_ephandle> stop_start = started(1, IN_EP, true, 16384, 4);
  ASSERT_TRUE(steady_in && stop_start);
  read_outcome r0;
  std::thread reader([&] { r0 = read_all(*steady_in, 0, 3 << 20, 20000); });

  stream_checker chk(stream_kind::sequence32);
  std::vector<unsigned char> buf(50000);
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    int got = stop_start->read(buf.data(), static_cast<int>(buf.size()));
    ASSERT_EQ(got, static_cast<int>(buf.size()));
    ASSERT_TRUE(chk.check(buf.data(), buf.size())) << chk.first_bad();
    ASSERT_TRUE(stop_start->stop());
    ASSERT_TRUE(stop_start->start());
  }
  reader.join();
  EXPECT_EQ(r0.checked, 3u << 20) << "first bad byte " << r0.first_bad;
  EXPECT_EQ(r0.short_reads, 0);
}

// A board that sends nothing for a while keeps its reader waiting, and
// perhaps handling events for everyone; the other reader's completions
// must still wake it at once.
TEST_F(SharedContext, QuietBoardDoesNotHoldUpTheOther)
{
  stream_faults f;
  f.pause_at = 64 << 10;
  f.pause_for = milliseconds(2500);
  d_boards[1]->set_stream_faults(f);
  std::unique_ptr<fusb_ephandle> busy = started(0, IN_EP, true, 4096, 16);
  std::unique_ptr<fusb_ephandle> quiet = started(1, IN_EP, true, 4096, 4);
  ASSERT_TRUE(busy && quiet);

  std::atomic<bool> done{false};
  std::atomic<int> quiet_reads{0};
  int quiet_short = 0;
  std::thread waiter([&] {
    std::vector<unsigned char> buf(64 << 10);
    while (!done.load()) {
      if (quiet->read(buf.data(), static_cast<int>(buf.size())) < static_cast<int>(buf.size()))
        quiet_short++;
      quiet_reads++;
    }
  });
  // The busy stream takes milliseconds: it is read once the quiet one's
  // reader has had the bytes before the pause, and waits.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       quiet_reads.load() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(milliseconds(1));
  // A lost wake-up shows as a read of the busy stream that waits until
  // the quiet one's reader gives up the events lock, up to its second.
  // So each read of the busy stream is timed.
  stream_checker chk(stream_kind::sequence32);
  std::vector<unsigned char> buf(8192);
  double slowest = 0;
  bool ok = true;
  while (ok && chk.pos() < (4u << 20)) {
    auto t0 = std::chrono::steady_clock::now();
    int got = busy->read(buf.data(), static_cast<int>(buf.size()));
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ok = got > 0 && chk.check(buf.data(), static_cast<size_t>(got));
  }
  done = true;
  waiter.join();
  EXPECT_EQ(chk.pos(), 4u << 20) << "first bad byte " << chk.first_bad();
  EXPECT_LT(slowest, 0.5) << "a read of the busy stream waited for a wake-up that came late";
  EXPECT_GE(quiet_short, 1) << "the quiet board was not quiet";
}

// Another thread handles the context's events, as an application may, so
// the writer's last transfer may complete on that thread at any moment of a
// flush.
TEST_F(SharedContext, FlushWhileAnotherThreadHandlesEvents)
{
  std::unique_ptr<fusb_ephandle> out = started(0, OUT_EP, false, 512, 4);
  ASSERT_TRUE(out);
  std::atomic<bool> done{false};
  std::thread handler([&] {
    timeval tv = {0, 10000};
    while (!done.load())
      libusb_handle_events_timeout(d_ctx, &tv);
  });
  const std::string piece = pseudo_random(700, 3);
  int flushed = 0;
  for (int round = 0; round < 300; round++) {
    if (out->write(piece.data(), static_cast<int>(piece.size())) != static_cast<int>(piece.size()))
      break;
    out->wait_for_completion();
    if (fusb_sysconfig::stream_error(out.get()) != 0)
      break;
    flushed++;
  }
  done = true;
  handler.join();
  EXPECT_EQ(flushed, 300) << "a flush gave up though the board took everything";
  EXPECT_EQ(d_boards[0]->received().size(), 300 * piece.size());
}

// When another thread's event handling records that an output transfer
// failed, nothing more goes out: not the rest of the block being filled
// either, which would follow bytes that were lost.
TEST_F(SharedContext, NothingGoesOutAfterAFailure)
{
  usb_fault once;
  once.urb_status = -EPROTO;
  once.times = 1;
  d_boards[0]->bulk_out_fault(once);
  std::unique_ptr<fusb_ephandle> in = started(0, IN_EP, true, 4096, 16);
  std::unique_ptr<fusb_ephandle> out = started(0, OUT_EP, false, 4096, 4);
  ASSERT_TRUE(in && out);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<unsigned char> buf(4096);
    while (!done.load())
      in->read(buf.data(), static_cast<int>(buf.size()));
  });
  const std::string data = pseudo_random(4096 + 100, 4);
  ASSERT_EQ(out->write(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  // The failed transfer comes back on the reader's thread; a write sees it.
  int w = 0;
  for (int i = 0; i < 200 && w >= 0; i++) {
    std::this_thread::sleep_for(milliseconds(5));
    w = out->write("x", 1);
  }
  EXPECT_EQ(w, -1);
  out->wait_for_completion();
  done = true;
  reader.join();
  EXPECT_EQ(fusb_sysconfig::stream_error(out.get()), LIBUSB_ERROR_IO);
  EXPECT_EQ(d_boards[0]->received(), "") << "the block being filled went out";
}

// Gaps may be asked for from any thread while the stream runs: a monitor
// asks all along while a one-block input stream (every resubmission a gap)
// and an output stream run on two real-time boards.
TEST_F(SharedContext, GapsAreReadWhileTheStreamsRun)
{
  for (emulated_device* d : d_boards)
    d->set_realtime(1 << 20, 16384, 4 << 20);
  std::unique_ptr<fusb_ephandle> in = started(0, IN_EP, true, 4096, 1);
  std::unique_ptr<fusb_ephandle> out = started(1, OUT_EP, false, 4096, 1);
  ASSERT_TRUE(in && out);
  std::atomic<bool> done{false};
  uint64_t seen = 0, out_seen = 0;
  bool ordered = true;
  std::thread monitor([&] {
    while (!done.load()) {
      fusb_gaps g = fusb_sysconfig::stream_gaps(in.get());
      ordered = ordered && g.count >= seen && g.places.size() <= fusb_gaps::RECENT + 1;
      seen = g.count;
      out_seen = fusb_sysconfig::stream_gaps(out.get()).count;
    }
  });
  std::thread tx([&] { write_all(*out, std::string(256 << 10, 'x'), 4096); });
  std::vector<unsigned char> buf(4096);
  int reads = 0;
  while (reads < 64 && in->read(buf.data(), 4096) == 4096)
    reads++;
  tx.join();
  done = true;
  monitor.join();
  EXPECT_EQ(reads, 64);
  EXPECT_TRUE(ordered);
  uint64_t count = fusb_sysconfig::stream_gaps(in.get()).count;
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 64u) << "one resubmission at most each";
  EXPECT_LE(seen, count);
  EXPECT_LE(out_seen, 64u);
}

}  // namespace
