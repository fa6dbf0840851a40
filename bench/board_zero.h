// Board 0 of the bus, opened with interface 0 claimed, for the bench
// programs that stream from it.
#ifndef INCLUDED_BENCH_BOARD_ZERO_H
#define INCLUDED_BENCH_BOARD_ZERO_H

#include <quarn/quarn_board.h>

// Opens board 0 in `b`, with a context of its own; false when libusb cannot
// start, there is no board 0 or it cannot be opened.
inline bool open_board_zero(quarn_board& b)
{
  libusb_device* dev = b.start() ? quarn_find_device(0, false, b.context()) : nullptr;
  return dev && b.open(dev, 0, 0) == 0;
}

#endif
