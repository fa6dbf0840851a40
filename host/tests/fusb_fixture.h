// The fast-USB tests' fixture: one emulated board, opened with a device
// handle on it, and the helpers that read it checked.
#ifndef INCLUDED_QUARN_TEST_FUSB_FIXTURE_H
#define INCLUDED_QUARN_TEST_FUSB_FIXTURE_H

#include "stream_checker.h"
#include "usb_emu.h"

#include <quarn/fusb.h>
#include <quarn/quarn_ids.h>
#include <quarn/quarn_prims.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace fusb_fixture {

using namespace quarn_test;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

const int IN_EP = 6;
const int OUT_EP = 2;

// Truncates to whole milliseconds: 19.9 ms counts as 19.
inline long ms_since(steady::time_point t0)
{
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(steady::now() - t0).count());
}

class Fusb : public ::testing::Test {
protected:
  void SetUp() override
  {
    d_board = &d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
    d_board->set_stream(stream_kind::sequence32);
    quarn_one_time_init(&d_ctx);
    // A failed ASSERT leaves SetUp at once; gtest then skips the test body but still runs
    // TearDown, which finds the later members null.
    ASSERT_NE(d_ctx, nullptr);
    libusb_device* dev = quarn_find_device(0, false, d_ctx);
    ASSERT_NE(dev, nullptr);
    d_udh = quarn_open_interface(dev, 0, 0);
    ASSERT_NE(d_udh, nullptr);
    d_dev.reset(fusb_sysconfig::make_devhandle(d_udh, d_ctx));
  }

  void TearDown() override
  {
    // The device handle was made from d_udh and d_ctx, so it goes before either of them; the
    // context goes last.
    d_dev.reset();
    if (d_udh)
      quarn_close_interface(d_udh);
    quarn_deinit(d_ctx);
  }

  std::unique_ptr<fusb_ephandle> input(int block_size, int nblocks)
  {
    return std::unique_ptr<fusb_ephandle>(d_dev->make_ephandle(IN_EP, true, block_size, nblocks));
  }

  // A started input stream from a board with these faults.
  std::unique_ptr<fusb_ephandle> faulty_input(const stream_faults& f, int block_size, int nblocks)
  {
    d_board->set_stream_faults(f);
    std::unique_ptr<fusb_ephandle> ep = input(block_size, nblocks);
    EXPECT_NE(ep, nullptr);
    // EXPECT does not return, so a null endpoint gets this far and must not be dereferenced.
    EXPECT_TRUE(ep && ep->start());
    return ep;
  }

  // Reads `total` bytes in chunks cycling through `chunks`, checking each;
  // returns the bytes checked before the first difference or failure.
  uint64_t read_checked(fusb_ephandle& ep, stream_checker& chk, uint64_t total,
                        const std::vector<int>& chunks, bool* failed = nullptr)
  {
    std::vector<unsigned char> buf(65536);
    size_t k = 0;
    // The checker may already be partway through the stream, so total counts from here, not from
    // its start.
    uint64_t start = chk.pos();
    while (chk.pos() - start < total) {
      // The chunk sizes must be non-empty and at most the buffer's 65536. The last read is cut to
      // what remains: with chunks {65536} and a total of 100000, the second asks for 34464.
      int want = static_cast<int>(std::min<uint64_t>(chunks[k++ % chunks.size()],
                                                     total - (chk.pos() - start)));
      int got = ep.read(buf.data(), want);
      if (got < 0) {
        if (failed)
          *failed = true;
        break;
      }
      EXPECT_LE(got, want);
      if (!chk.check(buf.data(), static_cast<size_t>(got)))
        break;
      // An empty read ends the loop only for a caller that passed failed, and leaves that flag
      // untouched; otherwise the loop asks again.
      if (got == 0 && failed)
        break;
    }
    return chk.pos() - start;
  }

  // Declared first and so destroyed last, after d_dev.
  emulated_bus d_bus;
  emulated_device* d_board = nullptr;
  libusb_context* d_ctx = nullptr;
  libusb_device_handle* d_udh = nullptr;
  std::unique_ptr<fusb_devhandle> d_dev;
};

}  // namespace fusb_fixture

#endif
