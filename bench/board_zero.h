// Board 0 of the bus, opened with interface 0 claimed, for the bench
// programs that stream from it.
#ifndef INCLUDED_BENCH_BOARD_ZERO_H
#define INCLUDED_BENCH_BOARD_ZERO_H

#include <quarn/quarn_prims.h>

// A new context in *ctx and the open handle; nullptr when there is no
// board 0 or it cannot be opened.
inline libusb_device_handle* open_board_zero(libusb_context** ctx)
{
  *ctx = nullptr;
  quarn_one_time_init(ctx);
  libusb_device* dev = *ctx ? quarn_find_device(0, false, *ctx) : nullptr;
  return dev ? quarn_open_interface(dev, 0, 0) : nullptr;
}

#endif
