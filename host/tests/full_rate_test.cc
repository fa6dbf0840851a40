// A USB 2.0 board's full rate, 45 MB/s, on the emulated bus in real time:
// a gibibyte through quarn_capture into tallyscan, receive and transmit at
// once on one board, and two boards at once.  Nothing may be lost.  CTest
// runs these alone: another test loading the machine meanwhile would be a
// slower host, not a slower library.

#include "boards_on_one_context.h"
#include "capture_lines.h"
#include "sanitized.h"
#include "subprocess.h"

#include <quarn/fusb.h>
#include <quarn/quarn_ids.h>
#include <quarn/quarn_prims.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace quarn_test;

const uint64_t FULL_RATE = 45000000;  // bytes per second
const int IN_EP = 6;
const int OUT_EP = 2;

#define SKIP_WHEN_SANITIZED()                                          \
  if (SANITIZED)                                                       \
  GTEST_SKIP() << "a sanitizer's build is slower than the board"

TEST(FullRate, GibibyteThroughQuarnCaptureIntoTallyscan)
{
  SKIP_WHEN_SANITIZED();
  // After a loss tallyscan reports every word to the end: the first 4 KiB
  // of it say where, and the run ends there rather than at CTest's bound.
  // A FIFO of 1 MiB (23 ms), as the four-board tests have: with 16 KiB the
  // board lost data at the stream's start now and then on a busy machine,
  // the host reporting the overrun where it began.
  process_result r = run_process(
      {"/bin/bash", "-c",
       std::string(QUARN_EMU_PATH) + " -R " + std::to_string(FULL_RATE) + " -F 1M -- " +
           QUARN_CAPTURE_PATH + " -b 16384 -N 1G | " + TALLYSCAN_PATH +
           " | head -c 4096; echo status ${PIPESTATUS[*]}"},
      nullptr);
  EXPECT_EQ(r.out, "status 0 0 0\n") << r.err;
  // The board is held to its own count.  A host that fell behind for a
  // moment (at the start, on a busy machine) says so, rightly, though the
  // board's FIFO bridged it: shown, not failed, as the other full-rate
  // tests do.
  if (r.err.find("overrun") != std::string::npos)
    std::cout << "the host fell behind: " << r.err;
  EXPECT_NE(r.err.find("quarn_capture: 1073741824 bytes in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", lost 0\n"), std::string::npos) << r.err;
}

// The capture stopped five times for 50 ms, a second apart, as a busy
// machine stops it: every loss of the board, and every jump in what
// tallyscan reads through the pipe, lies within a reported overrun.
TEST(FullRate, StoppedCaptureReportsEveryLossInAPipe)
{
  SKIP_WHEN_SANITIZED();
  const int STOPS = 5;
  const std::string tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  const std::string pidfile = tmp + "/quarn-full-rate-" + std::to_string(getpid()) + ".pid";
  const std::string ts = tmp + "/quarn-full-rate-" + std::to_string(getpid()) + ".ts";
  unlink(pidfile.c_str());
  process_result r;
  std::thread pipeline([&] {
    r = run_process(
        {"/bin/bash", "-c",
         std::string(QUARN_EMU_PATH) + " -R " + std::to_string(FULL_RATE) + " -- bash -c '{ " +
             QUARN_CAPTURE_PATH + " -N 400M & echo $! > " + pidfile + "; wait $!; } | " +
             TALLYSCAN_PATH + " > /dev/null 2> " + ts + "; echo status ${PIPESTATUS[*]}'"},
        nullptr);
  });
  stop_again_and_again(pidfile, STOPS, std::chrono::milliseconds(1000),
                       std::chrono::milliseconds(50));
  pipeline.join();
  EXPECT_EQ(r.out, "status 0 1\n") << r.err;
  std::vector<span> spans = spans_of(r.err, "quarn_capture: overrun at byte ");
  EXPECT_GE(spans.size(), static_cast<size_t>(STOPS)) << r.err;
  std::vector<uint64_t> holes = holes_of(r.err);
  EXPECT_GE(holes.size(), static_cast<size_t>(STOPS)) << r.err;
  expect_spanned(holes, spans, 16384, "the board's hole");
  std::string jumps = run_process({"/bin/cat", ts}, nullptr).out;
  expect_spanned(jumps_of(jumps), spans, 16384, "tallyscan's jump");
  unlink(pidfile.c_str());
  unlink(ts.c_str());
}

// The streams' buffers: 2 MiB, 46 ms of the board.  This machine's own
// host may take its CPUs away for tens of milliseconds now and then (with
// 1 MiB, one run in ten or twenty lost data, the same before and after any
// change of the library); the library's cost is what bench/ measures.
const int NBLOCKS = 128;

class FullRateBoards : public boards_on_one_context {};

// Where a stream's gaps were.
std::string spans_text(const fusb_ephandle* ep)
{
  std::string text = "gaps at";
  for (const fusb_gap_span& s : fusb_sysconfig::stream_gap_spans(ep).spans)
    text += " " + std::to_string(s.start) + "-" + (s.open() ? "" : std::to_string(s.end));
  return text;
}

// The host that finds nothing in flight says the board may have lost data:
// only the board knows whether its FIFO held.  On a loaded machine a start
// may find that for a block or two while the board loses nothing, so what
// must hold is the board's own count; a gap the host saw is shown.
void show_gaps(const char* what, const fusb_ephandle* ep)
{
  if (fusb_sysconfig::stream_gaps(ep).count > 0)
    std::cout << what << ": the host fell behind, " << spans_text(ep) << "\n";
}

const uint64_t BYTES = 96 << 20;  // two seconds of the board

// Reads `total` bytes of the board's sequence, checking each.
uint64_t read_checked(fusb_ephandle& ep, uint64_t total)
{
  stream_checker chk(stream_kind::sequence32);
  std::vector<unsigned char> buf(1 << 16);
  while (chk.pos() < total) {
    int got = ep.read(buf.data(), static_cast<int>(std::min<uint64_t>(buf.size(), total - chk.pos())));
    if (got <= 0 || !chk.check(buf.data(), static_cast<size_t>(got)))
      break;
  }
  return chk.pos();
}

// Both ways at once on one board share the bus: 20 MB/s each way, as a
// USB 2.0 host carries.
const uint64_t DUPLEX_RATE = 20000000;
const uint64_t DUPLEX_BYTES = 40 << 20;  // two seconds of it

// Every byte right both ways, nothing lost or run dry on the board.
TEST_F(FullRateBoards, ReceiveAndTransmitAtOnceOnOneBoard)
{
  SKIP_WHEN_SANITIZED();
  const uint64_t BYTES = DUPLEX_BYTES;
  open_boards(1, DUPLEX_RATE, 65536);
  std::string out(BYTES, '\0');
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<char>(i * 7 + (i >> 11));
  std::unique_ptr<fusb_ephandle> rx = started(0, IN_EP, true, 16384, NBLOCKS);
  std::unique_ptr<fusb_ephandle> tx = started(0, OUT_EP, false, 16384, NBLOCKS);
  uint64_t received = 0;
  std::thread reader([&] { received = read_checked(*rx, BYTES); });
  size_t at = 0;
  while (at < out.size()) {
    int w = tx->write(out.data() + at, static_cast<int>(std::min<size_t>(1 << 16, out.size() - at)));
    ASSERT_GT(w, 0);
    at += static_cast<size_t>(w);
  }
  tx->wait_for_completion();
  reader.join();
  EXPECT_EQ(received, BYTES);
  show_gaps("receive", rx.get());
  show_gaps("transmit", tx.get());
  realtime_report r = d_boards[0]->realtime();
  EXPECT_EQ(r.hole_count, 0u);
  EXPECT_EQ(r.dry_count, 0u);
  EXPECT_TRUE(d_boards[0]->received() == out) << "every byte, in order";
}

// Each behind a host controller of its own: two buses' worth.
TEST_F(FullRateBoards, TwoBoardsAtOnce)
{
  SKIP_WHEN_SANITIZED();
  open_boards(2, FULL_RATE, 65536, true);
  std::unique_ptr<fusb_ephandle> rx[2] = {started(0, IN_EP, true, 16384, NBLOCKS),
                                          started(1, IN_EP, true, 16384, NBLOCKS)};
  uint64_t received[2] = {};
  std::thread other([&] { received[1] = read_checked(*rx[1], BYTES); });
  received[0] = read_checked(*rx[0], BYTES);
  other.join();
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i], BYTES);
    show_gaps(i == 0 ? "board 0" : "board 1", rx[i].get());
    EXPECT_EQ(d_boards[static_cast<size_t>(i)]->realtime().hole_count, 0u);
  }
}

// What no USB 2.0 host carries: 40 MB/s each way on one board, or two
// boards of 40 MB/s behind one host controller.  The bus's time is shared,
// so the boards lose data (or run dry) however fast the host is.
TEST_F(FullRateBoards, BothWaysAndBothBoardsShareTheBusTime)
{
  SKIP_WHEN_SANITIZED();
  const uint64_t RATE = 40000000, BYTES_EACH = 24 << 20;
  open_boards(2, RATE, 65536);
  for (bool duplex : {true, false}) {
    SCOPED_TRACE(duplex ? "both ways on board 0" : "boards 0 and 1 receiving");
    std::unique_ptr<fusb_ephandle> rx = started(0, IN_EP, true, 16384, NBLOCKS);
    std::unique_ptr<fusb_ephandle> other =
        duplex ? started(0, OUT_EP, false, 16384, NBLOCKS) : started(1, IN_EP, true, 16384, NBLOCKS);
    std::vector<unsigned char> buf(1 << 16);
    std::thread second([&] {
      if (duplex) {
        std::vector<unsigned char> zeros(1 << 16);
        for (uint64_t at = 0; at < BYTES_EACH; at += zeros.size())
          if (other->write(zeros.data(), static_cast<int>(zeros.size())) <= 0)
            break;
        other->wait_for_completion();
      }
      else {
        std::vector<unsigned char> mine(1 << 16);
        for (uint64_t at = 0; at < BYTES_EACH;) {
          int n = other->read(mine.data(), static_cast<int>(mine.size()));
          if (n <= 0)
            break;
          at += static_cast<uint64_t>(n);
        }
      }
    });
    for (uint64_t at = 0; at < BYTES_EACH;) {
      int n = rx->read(buf.data(), static_cast<int>(buf.size()));
      ASSERT_GT(n, 0);
      at += static_cast<uint64_t>(n);
    }
    second.join();
    rx.reset();
    other.reset();
    realtime_report r0 = d_boards[0]->realtime(), r1 = d_boards[1]->realtime();
    EXPECT_GT(r0.hole_count + r0.dry_count + r1.hole_count, 0u)
        << "80 MB/s crossed a 53.248 MB/s bus";
  }
}

// On a bus faster than USB 2.0 the host paces itself by the speed its
// board reports.  At USB 2.0's pace it would take blocks that the bus had
// long since served for fresh, and miss losses: a reader that stops for
// 10 ms, longer than the board's buffers last at 200 MB/s but shorter than
// its blocks would take on USB 2.0, must still see every one.
TEST_F(FullRateBoards, ReportsEveryLossOnAFastBus)
{
  SKIP_WHEN_SANITIZED();
  const uint64_t RATE = 200000000, BUS = 1000000000, BYTES_READ = 400 << 20;
  open_boards(1, RATE, 256 << 10, false, BUS);
  std::unique_ptr<fusb_ephandle> rx = started(0, IN_EP, true, 16384, 64);
  std::vector<unsigned char> buf(1 << 16);
  std::vector<span> spans;  // each gap's, once closed
  uint64_t at = 0, next_stop = 20 << 20;
  while (at < BYTES_READ) {
    int n = rx->read(buf.data(), static_cast<int>(buf.size()));
    ASSERT_GT(n, 0);
    at += static_cast<uint64_t>(n);
    fusb_gap_spans g = fusb_sysconfig::stream_gap_spans(rx.get());
    while (spans.size() < g.count) {
      const fusb_gap_span* s = g.span(spans.size());
      ASSERT_NE(s, nullptr) << "gap " << spans.size() << " was read too late to keep";
      if (s->open())
        break;
      spans.push_back({s->start, s->end});
    }
    if (at >= next_stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      next_stop += 20 << 20;
    }
  }
  rx.reset();
  realtime_report r = d_boards[0]->realtime();
  EXPECT_GE(r.hole_count, 10u) << "each stop lost data";
  ASSERT_LE(r.hole_count, r.losses.size()) << "every hole's place is kept";
  // Holes after the last read are the end's, which no reader meets.
  std::vector<uint64_t> met;
  for (uint64_t h : r.losses)
    if (h < at)
      met.push_back(h);
  expect_spanned(met, spans, 256 << 10, "the board's hole");
}

// Four boards at 40 MB/s, each behind a host controller of its own: read by
// one process, a thread each on one context, and by four processes, one
// quarn_capture each.  Nothing lost either way.  FIFOs of 26 ms: four
// streams start at once, and a loaded machine may keep one waiting.
const int FOUR = 4;
const uint64_t FOUR_RATE = 40000000;
const uint64_t FOUR_BYTES = 80 << 20;  // two seconds of each

TEST_F(FullRateBoards, FourBoardsReadByThreadsOfOneProcess)
{
  SKIP_WHEN_SANITIZED();
  open_boards(FOUR, FOUR_RATE, 1 << 20, true);
  std::vector<std::unique_ptr<fusb_ephandle>> rx;
  for (int i = 0; i < FOUR; i++)
    rx.push_back(started(i, IN_EP, true, 16384, NBLOCKS));
  uint64_t received[FOUR] = {};
  std::vector<std::thread> readers;
  for (int i = 0; i < FOUR; i++)
    readers.emplace_back([&, i] { received[i] = read_checked(*rx[static_cast<size_t>(i)], FOUR_BYTES); });
  for (std::thread& t : readers)
    t.join();
  for (int i = 0; i < FOUR; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i], FOUR_BYTES);
    show_gaps("board", rx[static_cast<size_t>(i)].get());
    EXPECT_EQ(d_boards[static_cast<size_t>(i)]->realtime().hole_count, 0u);
  }
}

TEST(FullRate, FourBoardsReadByFourProcesses)
{
  SKIP_WHEN_SANITIZED();
  // Each capture's status, by its PID.
  std::string captures = "s=0; p=(); ";
  for (int i = 0; i < FOUR; i++)
    captures += std::string(QUARN_CAPTURE_PATH) + " -n " + std::to_string(i) + " -N " +
                std::to_string(FOUR_BYTES) + " -o /dev/null & p+=($!); ";
  process_result r = run_process(
      {std::string(QUARN_EMU_PATH), "-b", "4", "-H", "-F", "1M", "-R", std::to_string(FOUR_RATE),
       "--", "/bin/bash", "-c", captures + "for q in \"${p[@]}\"; do wait $q || s=1; done; exit $s"},
      nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < FOUR; i++) {
    std::string lost = "quarn_emu: board " + std::to_string(i) + " produced ";
    size_t at = r.err.find(lost);
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_EQ(line.substr(line.size() - 8), ", lost 0") << line;
  }
}

}  // namespace
