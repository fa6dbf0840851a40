// Gaps in real-time streams through the libusb-1.0 back end: where the
// host fell behind the emulated board and where it caught up, against the
// holes the board itself saw.

#include "fusb_fixture.h"
#include "stream_checker.h"
#include "usb_emu.h"

#include "fusb.h"

#include <quarn/quarn_log.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fusb_fixture;

const uint64_t RT_RATE = 512 << 10;  // the board's bytes per second
const uint64_t RT_FIFO = 16 << 10;
// A 16 KiB block takes 16 ms on the bus, far longer than a resubmission
// takes here even in a sanitizer build: the ratio of hardware.
const uint64_t RT_BUS = 1 << 20;

class FusbRealTime : public Fusb {
protected:
  void SetUp() override
  {
    Fusb::SetUp();
    d_board->set_realtime(RT_RATE, RT_FIFO, RT_BUS);
  }

  // Reads `total` bytes in reads of `chunk`, each checked against the
  // board's stream; `stall` once after `stall_after` bytes.  Returns the
  // first byte that differs, or UINT64_MAX.
  uint64_t read_with_stall(fusb_ephandle& ep, uint64_t total, int chunk, uint64_t stall_after,
                           milliseconds stall)
  {
    stream_checker chk(stream_kind::sequence32);
    std::vector<unsigned char> buf(static_cast<size_t>(chunk));
    bool stalled = false;
    while (chk.pos() < total) {
      int want = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(chunk), total - chk.pos()));
      const uint64_t gaps_before = fusb_sysconfig::stream_gaps(&ep).count;
      int got = ep.read(buf.data(), want);
      EXPECT_GT(got, 0);
      if (got <= 0)
        break;
      // A gap found while the bytes before it were being given out begins
      // no earlier than they end: those came before its hole.
      fusb_gap_spans g = fusb_sysconfig::stream_gap_spans(&ep);
      if (g.count > gaps_before && !g.spans.empty()) {
        EXPECT_GE(g.spans.back().start, chk.pos()) << "a gap placed behind bytes read before it";
      }
      chk.check(buf.data(), static_cast<size_t>(got));
      if (!stalled && chk.pos() >= stall_after) {
        std::this_thread::sleep_for(stall);
        stalled = true;
      }
    }
    return chk.first_bad();
  }
};

TEST_F(FusbRealTime, ReadThatKeepsUpHasNoOverrun)
{
  std::unique_ptr<fusb_ephandle> ep = input(16384, 16);  // half a second of the board
  ASSERT_TRUE(ep->start());
  EXPECT_EQ(read_with_stall(*ep, 1 << 20, 10000, UINT64_MAX, milliseconds(0)), UINT64_MAX);
  fusb_gaps g = fusb_sysconfig::stream_gaps(ep.get());
  EXPECT_EQ(g.count, 0u);
  EXPECT_TRUE(g.places.empty());
  EXPECT_TRUE(d_board->realtime().losses.empty());
}

// Whatever the reader leaves queued when it stalls (whole blocks, or one
// read halfway), the board's hole lies at or after the place reported, by
// no more than the board's FIFO holds.
struct stall_case {
  int chunk;
  uint64_t stall_after;
};

void PrintTo(const stall_case& c, std::ostream* os)
{
  *os << "reads of " << c.chunk << ", stalled after " << c.stall_after;
}

class FusbRealTimeStall : public FusbRealTime, public ::testing::WithParamInterface<stall_case> {};

TEST_P(FusbRealTimeStall, StalledReaderOverrunsWhereTheBoardLosesData)
{
  const stall_case& c = GetParam();
  std::unique_ptr<fusb_ephandle> ep = input(16384, 16);
  ASSERT_TRUE(ep->start());
  uint64_t first_bad = read_with_stall(*ep, 1 << 20, c.chunk, c.stall_after, milliseconds(1200));
  ep->stop();
  fusb_gaps g = fusb_sysconfig::stream_gaps(ep.get());
  realtime_report r = d_board->realtime();
  ASSERT_FALSE(r.losses.empty()) << "the stall lost nothing";
  // The low bytes of the value after a hole match those of the value
  // missed whenever the hole is a multiple of 1024 bytes: the hole shows
  // in the data at the 32-bit value it begins with.
  EXPECT_EQ(first_bad / 4 * 4, r.losses[0]) << "the data shows the board's first hole";
  ASSERT_GE(g.count, 1u);
  ASSERT_EQ(g.places.size(), std::min<uint64_t>(g.count, fusb_gaps::RECENT + 1));
  EXPECT_TRUE(std::is_sorted(g.places.begin(), g.places.end()));
  for (uint64_t loss : r.losses) {
    bool placed = false;
    for (uint64_t p : g.places)
      placed = placed || (p <= loss && loss <= p + RT_FIFO);
    EXPECT_TRUE(placed) << "hole at " << loss << ", first place " << g.places[0];
  }
}

INSTANTIATE_TEST_SUITE_P(WholeBlocksOrHalfway, FusbRealTimeStall,
                         ::testing::Values(stall_case{65536, 256 << 10}, stall_case{10000, 300000}));

// The debug log, when asked for, tells a field problem's story: the
// stream's start with its sizes, each gap where the spans have it and why,
// where the host caught up, and the stop with what it counted.  At the
// level of every day, none of it.
std::vector<std::string> s_debug_lines;

void keep_debug(int level, const char* message)
{
  if (level == QUARN_LOG_DEBUG)
    s_debug_lines.emplace_back(message);
}

TEST_F(FusbRealTime, DebugLogTellsTheStreamAndEachGap)
{
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "debug asked for" : "the usual level");
    s_debug_lines.clear();
    quarn_log_handler before = quarn_set_log_handler(&keep_debug);
    int level = quarn_set_log_level(asked ? QUARN_LOG_DEBUG : QUARN_LOG_NOTICE);
    std::unique_ptr<fusb_ephandle> ep = input(16384, 16);
    ASSERT_TRUE(ep->start());
    read_with_stall(*ep, 1 << 20, 65536, 256 << 10, milliseconds(1200));
    ep->stop();
    fusb_gap_spans g = fusb_sysconfig::stream_gap_spans(ep.get());
    quarn_set_log_level(level);
    quarn_set_log_handler(before);
    if (!asked) {
      EXPECT_TRUE(s_debug_lines.empty()) << s_debug_lines[0];
      continue;
    }
    ASSERT_GE(g.count, 1u);
    ASSERT_GE(s_debug_lines.size(), 3u);
    EXPECT_EQ(s_debug_lines.front(), "quarn: endpoint 0x86: input stream started, 16 blocks of 16384 bytes");
    EXPECT_EQ(s_debug_lines[1], "quarn: endpoint 0x86: a gap counted from stream byte " +
                                    std::to_string(g.spans[0].start) +
                                    ": a submission found no earlier transfer of the stream pending");
    EXPECT_EQ(s_debug_lines[2], "quarn: endpoint 0x86: caught up at stream byte " +
                                    std::to_string(g.spans[0].end) +
                                    ": a transfer was pending again with every completion handed back");
    EXPECT_NE(s_debug_lines.back().find("quarn: endpoint 0x86: stream stopped after "),
              std::string::npos) << s_debug_lines.back();
    EXPECT_NE(s_debug_lines.back().find(" bytes, " + std::to_string(g.count) + " overruns, 0 "
                                        "completions handed over by other threads' events, 0 "
                                        "transfers not back"),
              std::string::npos) << s_debug_lines.back();
  }
}

// A board that fills its blocks faster than start() submits them (512
// bytes take this one half a microsecond, a submission longer) loses data
// before the stream is even started: that is an overrun too.  Nothing is
// read meanwhile, so the whole start is one overrun, placed where the
// board first had nowhere to put its data: the hole comes at or after it.
TEST_F(FusbRealTime, BoardThatOutrunsTheStartOverruns)
{
  d_board->set_realtime(1ull << 30, RT_FIFO, 2ull << 30);
  std::unique_ptr<fusb_ephandle> ep = input(512, 256);
  ASSERT_TRUE(ep->start());
  std::vector<unsigned char> buf(65536);
  for (int got = 0; got < (1 << 20);) {
    int r = ep->read(buf.data(), static_cast<int>(buf.size()));
    ASSERT_GT(r, 0);
    got += r;
  }
  ep->stop();
  realtime_report r = d_board->realtime();
  ASSERT_FALSE(r.losses.empty()) << "the board kept up: nothing to check";
  fusb_gaps g = fusb_sysconfig::stream_gaps(ep.get());
  ASSERT_GE(g.count, 1u);
  EXPECT_LE(g.places[0], r.losses[0]);
  EXPECT_LT(g.places[0], 256u * 512) << "placed in the start, not a trip round the ring later";
}

// A host that the system does not run for a while (stopped, or waiting
// for a CPU) resumes with its transfers completed meanwhile, whatever it
// was doing when it stopped: here passing on blocks that read_in_place
// lent, which go back to the board at its next call.  Those submissions
// must see that nothing was pending: the board lost data, and the overrun
// spans its hole.
TEST_F(FusbRealTime, HostThatWasNotRunSeesWhatCompletedMeanwhile)
{
  std::unique_ptr<fusb_ephandle> ep = input(16384, 16);  // half a second of the board
  ASSERT_TRUE(ep->start());
  stream_checker chk(stream_kind::sequence32);
  bool paused = false;
  while (chk.pos() < (1 << 20)) {
    const void* data;
    int got = fusb_sysconfig::read_in_place(ep.get(), &data, 65536, 1000);
    ASSERT_GT(got, 0);
    chk.check(static_cast<const unsigned char*>(data), static_cast<size_t>(got));
    if (chk.pos() >= (128 << 10) && !paused) {
      // Three quarters of a second: the blocks fill, then the FIFO, then
      // the board loses data; the process looks again only at its next
      // call, which gives the lent blocks back first.
      emulated_bus::hold_clock(true);
      std::this_thread::sleep_for(milliseconds(750));
      paused = true;
    }
    else if (paused) {
      emulated_bus::hold_clock(false);
    }
  }
  emulated_bus::hold_clock(false);
  ep->stop();
  realtime_report r = d_board->realtime();
  ASSERT_FALSE(r.losses.empty()) << "the pause lost nothing";
  fusb_gap_spans g = fusb_sysconfig::stream_gap_spans(ep.get());
  ASSERT_EQ(g.count, 1u) << "the pause is one overrun";
  const fusb_gap_span& s = g.spans[0];
  EXPECT_FALSE(s.open()) << "the host caught up after it";
  for (uint64_t loss : r.losses) {
    EXPECT_LE(s.start, loss);
    EXPECT_LE(loss, s.end + RT_FIFO);
  }
  EXPECT_EQ(chk.first_bad() / 4 * 4, r.losses[0]) << "the data shows the board's hole";
}

// A reader that the system does not run while it waits (stopped, or
// waiting for a CPU) wakes with its time run out and blocks completed
// meanwhile: it looks once more, and reads them, rather than saying that
// nothing came.
TEST_F(FusbRealTime, WaitWhoseTimeRanOutUnseenLooksOnceMore)
{
  std::unique_ptr<fusb_ephandle> ep = input(16384, 4);
  ASSERT_TRUE(ep->start());
  std::vector<unsigned char> buf(65536);
  emulated_bus::hold_clock(true);  // a block fills in 32 ms
  int n = fusb_sysconfig::read_some(ep.get(), buf.data(), static_cast<int>(buf.size()), 300);
  emulated_bus::hold_clock(false);
  EXPECT_GT(n, 0);
}

class FusbRealTimePause : public FusbRealTime, public ::testing::WithParamInterface<long> {};

TEST_P(FusbRealTimePause, WriteUnderrunsWhereItsPauseBegan)
{
  const uint64_t before = 384 << 10, after = 256 << 10;
  const long pause_ms = GetParam();
  std::string data(before + after, '\0');
  uint32_t seed = static_cast<uint32_t>(pause_ms) + 1;
  for (char& ch : data)
    ch = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  std::unique_ptr<fusb_ephandle> ep(d_dev->make_ephandle(OUT_EP, false, 16384, 8));
  ASSERT_TRUE(ep->start());
  for (size_t at = 0; at < data.size();) {
    if (at == before)
      std::this_thread::sleep_for(milliseconds(pause_ms));
    int n = static_cast<int>(std::min<size_t>(16384, data.size() - at));
    int w = ep->write(data.data() + at, n);
    ASSERT_GT(w, 0);
    at += static_cast<size_t>(w);
  }
  ep->wait_for_completion();
  EXPECT_EQ(fusb_sysconfig::stream_error(ep.get()), 0);
  fusb_gaps g = fusb_sysconfig::stream_gaps(ep.get());
  realtime_report r = d_board->realtime();
  EXPECT_TRUE(d_board->received() == data) << "every byte, in order";
  if (pause_ms == 0) {
    EXPECT_EQ(g.count, 0u);
    EXPECT_TRUE(r.dry_spells.empty());
  }
  else {
    EXPECT_EQ(g.count, 1u);
    EXPECT_EQ(g.places, std::vector<uint64_t>{before});
    EXPECT_EQ(r.dry_spells, std::vector<uint64_t>{before});
  }
}

INSTANTIATE_TEST_SUITE_P(NoneOrLonger, FusbRealTimePause, ::testing::Values(0L, 800L));

// Stopping input, and ending output with wait_for_completion, leave the
// board without transfers on purpose: no gap, though the board notices.
TEST_F(FusbRealTime, NoGapForStopOrTheEndOfOutput)
{
  std::unique_ptr<fusb_ephandle> in = input(16384, 8);
  std::vector<unsigned char> buf(65536);
  ASSERT_TRUE(in->start());
  ASSERT_EQ(in->read(buf.data(), 65536), 65536);
  // Every block fills meanwhile, so the stream starts again with a
  // resubmission (and the board loses data from the sleep to the start).
  std::this_thread::sleep_for(milliseconds(400));
  ASSERT_TRUE(in->stop());
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(in->start());
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(in->read(buf.data(), 65536), 65536);
  EXPECT_EQ(fusb_sysconfig::stream_gaps(in.get()).count, 0u);
  EXPECT_EQ(d_board->realtime().losses.size(), 1u) << "one hole, from the sleep on";
  in.reset();

  std::unique_ptr<fusb_ephandle> out(d_dev->make_ephandle(OUT_EP, false, 16384, 4));
  ASSERT_TRUE(out->start());
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(out->write(buf.data(), 65536), 65536);
    out->wait_for_completion();
    std::this_thread::sleep_for(milliseconds(300));
  }
  EXPECT_EQ(fusb_sysconfig::stream_gaps(out.get()).count, 0u);
  EXPECT_EQ(d_board->realtime().dry_spells.size(), 1u) << "the board ran dry in between";
}

// Output ended with a deadline goes on after it, and the board running dry
// once it has all gone is no underrun.
TEST_F(FusbRealTime, EndOfOutputWithADeadlineIsNoUnderrun)
{
  std::unique_ptr<fusb_ephandle> out(d_dev->make_ephandle(OUT_EP, false, 16384, 8));
  ASSERT_TRUE(out->start());
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<char>(i * 13 + (i >> 9));
  size_t sent = 0;
  while (sent < (512u << 10)) {
    int w = fusb_sysconfig::write_some(out.get(), data.data() + sent, 65536, 1000);
    ASSERT_GT(w, 0);
    sent += static_cast<size_t>(w);
  }
  // Up to 128 KiB still queued: a quarter of a second of the board.
  auto t0 = steady::now();
  EXPECT_FALSE(fusb_sysconfig::wait_for_completion(out.get(), 20));
  EXPECT_LT(ms_since(t0), 200);
  // The board plays it all and runs dry meanwhile; on a loaded machine
  // the last of it may still be on its way then.
  std::this_thread::sleep_for(milliseconds(600));
  bool done = false;
  for (auto until = steady::now() + std::chrono::seconds(10); !done && steady::now() < until;)
    done = fusb_sysconfig::wait_for_completion(out.get(), 20);
  EXPECT_TRUE(done) << "it went on meanwhile";
  EXPECT_TRUE(d_board->received() == data.substr(0, sent));
  ASSERT_EQ(fusb_sysconfig::write_some(out.get(), data.data() + sent, 65536, 1000), 65536);
  EXPECT_TRUE(fusb_sysconfig::wait_for_completion(out.get(), 2000));
  EXPECT_EQ(fusb_sysconfig::stream_error(out.get()), 0);
  EXPECT_EQ(fusb_sysconfig::stream_gaps(out.get()).count, 0u);
  EXPECT_EQ(d_board->realtime().dry_spells.size(), 1u) << "the board ran dry in between";
}

// Stopping output drops what is queued from the end: the board, which goes
// on taking transfers while they are cancelled, gets a front of the stream
// and nothing from behind a hole.
TEST_F(FusbRealTime, StopDropsQueuedOutputFromTheEnd)
{
  std::vector<unsigned char> data(1 << 20);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
  for (int round = 0; round < 3; round++) {
    const size_t before = d_board->received().size();
    std::unique_ptr<fusb_ephandle> out(d_dev->make_ephandle(OUT_EP, false, 4096, 64));
    ASSERT_TRUE(out->start());
    ASSERT_EQ(out->write(data.data(), 256 << 10), 256 << 10);
    std::this_thread::sleep_for(milliseconds(60 + 40 * round));
    ASSERT_TRUE(out->stop());
    const std::string got = d_board->received().substr(before);
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), 256u << 10);
    EXPECT_EQ(got, std::string(data.begin(), data.begin() + static_cast<long>(got.size())))
        << "round " << round << ": " << got.size() << " bytes taken";
  }
}

// A board on demand always has data ready: the host never catches up with
// it, so the overrun never ends.  One is counted, where it began, and the
// host does not spend itself looking for more.
TEST_F(Fusb, HostThatStaysBehindCountsOneOverrun)
{
  const int nblocks = 16, bs = 4096;
  const uint64_t total = 2 << 20;
  std::unique_ptr<fusb_ephandle> ep = input(bs, nblocks);
  ASSERT_TRUE(ep->start());
  stream_checker chk(stream_kind::sequence32);
  ASSERT_EQ(read_checked(*ep, chk, total, {65536}), total) << chk.first_bad();
  fusb_gaps g = fusb_sysconfig::stream_gaps(ep.get());
  EXPECT_EQ(g.count, 1u);
  EXPECT_LE(g.places.at(0), uint64_t{nblocks * bs}) << "it began within the first buffer";
}

// With one block, each resubmission finds nothing in flight, and the host,
// which looks at the bus only when its one transfer is back, never catches
// up with the board: one overrun, from the first resubmission on.
TEST_F(FusbRealTime, OneBlockIsOneOverrunThatLasts)
{
  std::unique_ptr<fusb_ephandle> ep = input(4096, 1);
  ASSERT_TRUE(ep->start());
  std::vector<unsigned char> buf(4096);
  for (int i = 0; i < 80; i++)
    ASSERT_EQ(ep->read(buf.data(), 4096), 4096);
  fusb_gaps g = fusb_sysconfig::stream_gaps(ep.get());
  EXPECT_EQ(g.count, 1u);
  EXPECT_EQ(g.places, std::vector<uint64_t>{4096}) << "the first resubmission";
  // Another back end's handle, or none, has no gaps to tell.
  EXPECT_EQ(fusb_sysconfig::stream_gaps(nullptr).count, 0u);
}

}  // namespace
