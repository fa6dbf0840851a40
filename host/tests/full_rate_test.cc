// A USB 2.0 board's full rate, 45 MB/s, on the emulated bus in real time:
// a gibibyte through quarn_capture into tallyscan, receive and transmit at
// once on one board, and two boards at once.  Nothing may be lost.  CTest
// runs these alone: another test loading the machine meanwhile would be a
// slower host, not a slower library.

#include "stream_checker.h"
#include "subprocess.h"
#include "usb_emu.h"

#include <quarn/fusb.h>
#include <quarn/quarn_ids.h>
#include <quarn/quarn_prims.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quarn_test;

const uint64_t FULL_RATE = 45000000;  // bytes per second
const int IN_EP = 6;
const int OUT_EP = 2;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool SANITIZED = true;
#else
const bool SANITIZED = false;
#endif

#define SKIP_WHEN_SANITIZED()                                          \
  if (SANITIZED)                                                       \
  GTEST_SKIP() << "a sanitizer's build is slower than the board"

TEST(FullRate, GibibyteThroughQuarnCaptureIntoTallyscan)
{
  SKIP_WHEN_SANITIZED();
  process_result r = run_process(
      {"/bin/bash", "-c",
       "set -o pipefail; " + std::string(QUARN_EMU_PATH) + " -R " + std::to_string(FULL_RATE) +
           " -- " + QUARN_CAPTURE_PATH + " -b 16384 -N 1G | " + TALLYSCAN_PATH +
           "; echo status ${PIPESTATUS[*]}"},
      nullptr);
  EXPECT_EQ(r.out, "status 0 0\n") << r.err;
  EXPECT_EQ(r.err.find("overrun"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("quarn_capture: 1073741824 bytes in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", lost 0\n"), std::string::npos) << r.err;
}

// Boards on one context, each opened with interface 0 claimed.
class FullRateBoards : public ::testing::Test {
protected:
  void open_boards(int n)
  {
    for (int i = 0; i < n; i++) {
      d_boards.push_back(&d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID));
      d_boards.back()->set_stream(stream_kind::sequence32);
      d_boards.back()->set_realtime(FULL_RATE, 65536);
    }
    quarn_one_time_init(&d_ctx);
    ASSERT_NE(d_ctx, nullptr);
    for (int i = 0; i < n; i++) {
      libusb_device* dev = quarn_find_device(i, false, d_ctx);
      ASSERT_NE(dev, nullptr);
      d_udh.push_back(quarn_open_interface(dev, 0, 0));
      ASSERT_NE(d_udh.back(), nullptr);
      d_dev.emplace_back(fusb_sysconfig::make_devhandle(d_udh.back(), d_ctx));
    }
  }

  void TearDown() override
  {
    d_dev.clear();
    for (libusb_device_handle* h : d_udh)
      quarn_close_interface(h);
    if (d_ctx)
      quarn_deinit(d_ctx);
  }

  std::unique_ptr<fusb_ephandle> started(int board, int endpoint, bool input)
  {
    std::unique_ptr<fusb_ephandle> ep(
        d_dev[static_cast<size_t>(board)]->make_ephandle(endpoint, input, 16384, 64));
    EXPECT_NE(ep, nullptr);
    EXPECT_TRUE(ep && ep->start());
    return ep;
  }

  emulated_bus d_bus;
  std::vector<emulated_device*> d_boards;
  libusb_context* d_ctx = nullptr;
  std::vector<libusb_device_handle*> d_udh;
  std::vector<std::unique_ptr<fusb_devhandle>> d_dev;
};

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

// Every byte right both ways, no overrun or underrun, nothing lost or run
// dry on the board.
TEST_F(FullRateBoards, ReceiveAndTransmitAtOnceOnOneBoard)
{
  SKIP_WHEN_SANITIZED();
  open_boards(1);
  std::string out(BYTES, '\0');
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<char>(i * 7 + (i >> 11));
  std::unique_ptr<fusb_ephandle> rx = started(0, IN_EP, true);
  std::unique_ptr<fusb_ephandle> tx = started(0, OUT_EP, false);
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
  EXPECT_EQ(fusb_sysconfig::stream_gaps(rx.get()).count, 0u);
  EXPECT_EQ(fusb_sysconfig::stream_gaps(tx.get()).count, 0u);
  realtime_report r = d_boards[0]->realtime();
  EXPECT_EQ(r.hole_count, 0u);
  EXPECT_EQ(r.dry_count, 0u);
  EXPECT_TRUE(d_boards[0]->received() == out) << "every byte, in order";
}

TEST_F(FullRateBoards, TwoBoardsAtOnce)
{
  SKIP_WHEN_SANITIZED();
  open_boards(2);
  std::unique_ptr<fusb_ephandle> rx[2] = {started(0, IN_EP, true), started(1, IN_EP, true)};
  uint64_t received[2] = {};
  std::thread other([&] { received[1] = read_checked(*rx[1], BYTES); });
  received[0] = read_checked(*rx[0], BYTES);
  other.join();
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i], BYTES);
    EXPECT_EQ(fusb_sysconfig::stream_gaps(rx[i].get()).count, 0u);
    EXPECT_EQ(d_boards[static_cast<size_t>(i)]->realtime().hole_count, 0u);
  }
}

}  // namespace
