#include "fusb_limits.h"

#include "usbfs_memory.h"

#include <libusb.h>

namespace fusb_limits {

namespace {

// The most blocks a stream may have: as many as the kernel's default usbfs
// memory admits of the smallest.  Without a limit there (0) the blocks are
// all allocated when the stream is made: 256 MiB at most.
const int MAX_NBLOCKS = 16384;
// The kernel's usbfs memory (usbfs_memory.h) charges each transfer a struct
// async and a struct urb on top of its buffer: a few hundred bytes.
const int64_t USBFS_PER_TRANSFER = 512;

}  // namespace

std::string check_stream(int endpoint, int block_size, int nblocks)
{
  if (endpoint < 1 || endpoint > 15)
    return "endpoint " + std::to_string(endpoint) + " outside 1..15";
  if (nblocks < 1)
    return std::to_string(nblocks) + " blocks, at least 1 needed";
  if (block_size <= 0 || block_size % PACKET_SIZE != 0 || block_size > MAX_BLOCK_SIZE)
    return "block size " + std::to_string(block_size) + " is not a multiple of " +
           std::to_string(PACKET_SIZE) + " from " + std::to_string(PACKET_SIZE) + " to " +
           std::to_string(MAX_BLOCK_SIZE);
  if (nblocks > MAX_NBLOCKS)
    return std::to_string(nblocks) + " blocks, more than the " + std::to_string(MAX_NBLOCKS) +
           " that a stream may have";
  int64_t need = (block_size + USBFS_PER_TRANSFER) * nblocks;
  int64_t limit = usbfs_memory_limit();
  if (limit > 0 && need > limit)
    return std::to_string(nblocks) + " blocks of " + std::to_string(block_size) + " bytes need " +
           std::to_string(need) + " bytes of usbfs memory, over the " + std::to_string(limit) +
           " that the kernel has for all streams; " + usbfs_memory_way_out(need);
  return std::string();
}

int64_t max_bulk_rate(int speed)
{
  switch (speed) {
  case LIBUSB_SPEED_LOW: return 800;
  case LIBUSB_SPEED_FULL: return 19 * 64 * 1000;
  case LIBUSB_SPEED_HIGH: return HIGH_SPEED_BULK_RATE;
  case LIBUSB_SPEED_SUPER: return 500000000;
  default: return 1250000000;
  }
}

}  // namespace fusb_limits
