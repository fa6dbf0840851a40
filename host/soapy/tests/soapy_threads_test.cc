// The SoapySDR module used as SoapyRemote's server and full-duplex
// programs use it: a reader, a writer, and threads that ask settings,
// sensors and the transmit status all at once, on one board.  The test the
// thread sanitizer must see clean.

#include "soapy_board_fixture.h"
#include "stream_checker.h"

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quarn_test;

// The tests put one emulated real-time board under calls from several threads at a time. Worker
// threads report through atomics, error codes or non-fatal expectations, and the main thread joins
// them before it checks the outcome or TearDown unmakes the device. Two tests go on using a stream
// pointer after closeStream, so the module has to keep it usable and answer with an error code.
class SoapyThreads : public SoapyBoard {
protected:
  void SetUp() override
  {
    add_board().set_string(3, "QT0001");
    // The rate agrees with the one asked for below: 262144 samples of 4 bytes are 1 << 20 bytes a
    // second.
    d_board->set_realtime(1 << 20, 16384, 8 << 20);
    make_device("driver=quarn,rate=262144");
  }
};

TEST_F(SoapyThreads, EveryCallAtOnceWhileBothStreamsRun)
{
  SoapySDR::Stream* rx = d_dev->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0},
                                            {{"block_size", "16384"}, {"nblocks", "32"}});
  SoapySDR::Stream* tx = d_dev->setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, {0},
                                            {{"block_size", "16384"}, {"nblocks", "32"}});
  ASSERT_EQ(d_dev->activateStream(rx), 0);
  ASSERT_EQ(d_dev->activateStream(tx), 0);
  const size_t ELEMENTS = 256 << 10;  // 1 MiB each way
  std::string out(ELEMENTS * 4, '\0');
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<char>(i * 31 + (i >> 10));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, looks{0};

  std::thread reader([&] {
    stream_checker chk(stream_kind::sequence32);
    std::vector<uint32_t> buf(8192);
    for (size_t got = 0; got < ELEMENTS;) {
      void* buffs[] = {buf.data()};
      int flags = 0;
      long long t = 0;
      int r = d_dev->readStream(rx, buffs, buf.size(), flags, t, 1000000);
      if (r <= 0 || !chk.check(reinterpret_cast<unsigned char*>(buf.data()), size_t(r) * 4)) {
        failures++;
        return;
      }
      got += static_cast<size_t>(r);
    }
  });
  std::thread writer([&] {
    for (size_t sent = 0; sent < ELEMENTS;) {
      const void* buffs[] = {out.data() + sent * 4};
      int flags = sent + 8192 >= ELEMENTS ? SOAPY_SDR_END_BURST : 0;
      int r = d_dev->writeStream(tx, buffs, std::min<size_t>(8192, ELEMENTS - sent), flags, 0,
                                 2000000);
      if (r <= 0) {
        failures++;
        return;
      }
      sent += static_cast<size_t>(r);
    }
  });
  std::thread asker([&] {
    while (!stop) {
      if (d_dev->getSampleRate(SOAPY_SDR_RX, 0) != 262144 ||
          d_dev->getHardwareInfo()["serial"] != "QT0001" ||
          d_dev->readSensor(SOAPY_SDR_RX, 0, "overruns").empty())
        failures++;
      d_dev->readSensor(SOAPY_SDR_TX, 0, "underrun_places");
      d_dev->getStreamMTU(rx);
      d_dev->listSampleRates(SOAPY_SDR_TX, 0);
      looks++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread status([&] {
    while (!stop) {
      size_t mask = 0;
      int flags = 0;
      long long t = 0;
      int r = d_dev->readStreamStatus(tx, mask, flags, t, 20000);
      // The end of the writer's burst is told too.
      const bool burst_end = r == 0 && (flags & SOAPY_SDR_END_BURST);
      if (r != SOAPY_SDR_TIMEOUT && r != SOAPY_SDR_UNDERFLOW && !burst_end)
        failures++;
    }
  });
  reader.join();
  writer.join();
  stop = true;
  asker.join();
  status.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(looks, 10);
  EXPECT_EQ(d_dev->readSensor(SOAPY_SDR_RX, 0, "overruns"), "0");
  EXPECT_TRUE(d_board->received() == out) << d_board->received().size() << " bytes received";
  d_dev->closeStream(rx);
  d_dev->closeStream(tx);
}

// A stream closed, and the device unmade, while another thread is in a
// read on it: the read ends, nothing hangs.
TEST_F(SoapyThreads, CloseWhileAnotherThreadReads)
{
  SoapySDR::Stream* rx = d_dev->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
  ASSERT_EQ(d_dev->activateStream(rx), 0);
  std::atomic<int> reads{0};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::vector<uint32_t> buf(4096);
    void* buffs[] = {buf.data()};
    for (;;) {
      int flags = 0;
      long long t = 0;
      int r = d_dev->readStream(rx, buffs, buf.size(), flags, t, 100000);
      // Timeouts and overflows count as reads and the loop goes on; only the stream error,
      // expected once the stream is closed, ends it.
      if (r == SOAPY_SDR_STREAM_ERROR)
        break;
      reads++;
    }
    ended = true;
  });
  // Twenty returned reads show that the reader is well into its loop before the stream is taken
  // away.
  while (reads < 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  d_dev->deactivateStream(rx);
  d_dev->closeStream(rx);
  reader.join();
  EXPECT_TRUE(ended);
}

// closeStream racing activateStream and deactivateStream (SoapyRemote's
// server runs them in different threads): whatever the order, a stream
// set up again afterwards activates and streams, and one that stayed
// closed refuses to activate.
TEST_F(SoapyThreads, CloseRacingActivate)
{
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    SoapySDR::Stream* rx = d_dev->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0},
                                              {{"block_size", "16384"}, {"nblocks", "4"}});
    std::atomic<bool> closed{false};
    std::thread toggler([&] {
      // The results are ignored because either call may come before or after the close.
      while (!closed) {
        d_dev->activateStream(rx);
        d_dev->deactivateStream(rx);
      }
      // `closed` is set after closeStream returns, so from here each activation must be refused,
      // repeated tries included.
      for (int i = 0; i < 3; i++)
        EXPECT_EQ(d_dev->activateStream(rx), SOAPY_SDR_STREAM_ERROR);
    });
    // The delay steps through 0 to 1200 microseconds, so that the close meets the toggler at
    // different points.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
    d_dev->closeStream(rx);
    closed = true;
    toggler.join();
    rx = d_dev->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0},
                            {{"block_size", "16384"}, {"nblocks", "4"}});
    ASSERT_EQ(d_dev->activateStream(rx), 0);
    std::vector<uint32_t> buf(4096);
    void* buffs[] = {buf.data()};
    int flags = 0;
    long long t = 0;
    // The first read must give elements: no state of the closed stream, such as a failure or a
    // gap, may reach the new one.
    EXPECT_GT(d_dev->readStream(rx, buffs, buf.size(), flags, t, 2000000), 0);
    d_dev->closeStream(rx);
  }
}

// A board so slow that no block fills within a read's timeout: a
// deactivate or close in another thread ends the read at once, not at its
// timeout, whether it reads or waits for a block to lend.
struct ending_case {
  bool acquire;  // acquireReadBuffer, else readStream
  bool close;    // closeStream, else deactivateStream
};

void PrintTo(const ending_case& c, std::ostream* os)
{
  *os << (c.close ? "closeStream" : "deactivateStream") << " during "
      << (c.acquire ? "acquireReadBuffer" : "readStream");
}

class SoapySlowBoard : public SoapyBoard, public ::testing::WithParamInterface<ending_case> {
protected:
  void SetUp() override
  {
    add_board();
    d_board->set_realtime(1024, 16384);  // 16 s for a block
    make_device("driver=quarn");
  }
};

TEST_P(SoapySlowBoard, EndingTheStreamEndsAnotherThreadsWait)
{
  using std::chrono::milliseconds;
  using steady = std::chrono::steady_clock;
  const ending_case& c = GetParam();
  SoapySDR::Stream* rx = d_dev->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
  ASSERT_EQ(d_dev->activateStream(rx), 0);
  std::atomic<int> result{1};
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    std::vector<uint32_t> buf(4096);
    int flags = 0;
    long long t = 0;
    if (c.acquire) {
      size_t h = 0;
      const void* buffs[] = {nullptr};
      result = d_dev->acquireReadBuffer(rx, h, buffs, flags, t, 15000000);
    }
    else {
      void* buffs[] = {buf.data()};
      result = d_dev->readStream(rx, buffs, buf.size(), flags, t, 15000000);
    }
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(returned) << "nothing came: it waits";
  auto t0 = steady::now();
  if (c.close)
    d_dev->closeStream(rx);
  else
    d_dev->deactivateStream(rx);
  auto ended_after = steady::now() - t0;
  reader.join();
  auto returned_after = steady::now() - t0;
  // About a tenth of a second; the bound is for a loaded machine.
  EXPECT_LT(ended_after, milliseconds(3000));
  EXPECT_LT(returned_after, milliseconds(3000));
  EXPECT_TRUE(result == SOAPY_SDR_TIMEOUT || result == SOAPY_SDR_STREAM_ERROR)
      << SoapySDR_errToStr(result);
  if (!c.close)
    d_dev->closeStream(rx);
}

INSTANTIATE_TEST_SUITE_P(ReadsAndEnds, SoapySlowBoard,
                         ::testing::Values(ending_case{false, false}, ending_case{false, true},
                                           ending_case{true, false}, ending_case{true, true}));

}  // namespace
