// What a stream may be: its endpoint, block size and block count, and the
// bus rate that paces it.  The public calls in fusb_sysconfig and the
// libusb back end both read them here.
#ifndef INCLUDED_FUSB_LIMITS_H
#define INCLUDED_FUSB_LIMITS_H

#include <cstdint>
#include <string>

namespace fusb_limits {

const int MAX_BLOCK_SIZE = 16384;
const int DEFAULT_BLOCK_SIZE = 4096;
const int BUFFER_SIZE = 1 * 1024 * 1024;
const int PACKET_SIZE = 512;  // high-speed bulk packet
// USB 2.0's bulk rate: 13 packets of 512 bytes in each 125 us microframe.
const int64_t HIGH_SPEED_BULK_RATE = 13 * 512 * 8000;

// Why a stream of `nblocks` blocks of `block_size` bytes on `endpoint`
// cannot be made, or empty when it can.
std::string check_stream(int endpoint, int block_size, int nblocks);

// The most bytes a second that bulk transfers carry at libusb speed `speed`.
int64_t max_bulk_rate(int speed);

}  // namespace fusb_limits

#endif
