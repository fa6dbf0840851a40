// A fixture: emulated boards on one libusb context, each opened with
// interface 0 claimed and wrapped for fast-USB streaming.
#ifndef QUARN_TESTS_BOARDS_ON_ONE_CONTEXT_H
#define QUARN_TESTS_BOARDS_ON_ONE_CONTEXT_H

#include "stream_checker.h"
#include "usb_emu.h"

#include <quarn/fusb.h>
#include <quarn/quarn_ids.h>
#include <quarn/quarn_prims.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace quarn_test {

class boards_on_one_context : public ::testing::Test {
protected:
  // `n` boards streaming the counting sequence; in real time at `rate`
  // bytes a second with a FIFO of `fifo` bytes, unless `rate` is 0.
  // With `own_buses`, each board is behind a host controller of its own;
  // else they share one bus's time, of `bus` bytes per second.
  void open_boards(int n, uint64_t rate = 0, uint64_t fifo = 0, bool own_buses = false,
                   uint64_t bus = USB2_BUS_RATE)
  {
    for (int i = 0; i < n; i++) {
      d_boards.push_back(&d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID));
      d_boards.back()->set_stream(stream_kind::sequence32);
      if (rate > 0)
        d_boards.back()->set_realtime(rate, fifo, bus);
      d_boards.back()->set_own_bus(own_buses);
      d_bus.set_speed(*d_boards.back(), emulated_bus::speed_carrying(bus));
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

  std::unique_ptr<fusb_ephandle> started(int board, int endpoint, bool input,
                                         int block_size = 16384, int nblocks = 64)
  {
    std::unique_ptr<fusb_ephandle> ep(
        d_dev[static_cast<size_t>(board)]->make_ephandle(endpoint, input, block_size, nblocks));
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

}  // namespace quarn_test

#endif
