// What a board says of itself: its descriptors and udev record, and its
// answers to control requests (string descriptors, vendor IN requests).
#ifndef INCLUDED_QUARN_EMU_DESCRIPTORS_H
#define INCLUDED_QUARN_EMU_DESCRIPTORS_H

#include "board_state.h"
#include "transfer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quarn_test {

// The board's one interface: its alternate settings and bulk endpoints, as
// its descriptors give them.
const unsigned INTERFACE = 0;
const unsigned ALT_SETTINGS = 2;
const uint8_t IN_ENDPOINT = 0x86;
const uint8_t OUT_ENDPOINT = 0x02;

std::string node_path(unsigned devnum);  // /dev/bus/usb/001/NNN
std::string sys_path(unsigned devnum);

// umockdev's record of the device: sysfs path, node, properties,
// attributes and the raw descriptors.
std::string device_record(unsigned devnum, uint16_t vendor, uint16_t product, bool with_node);

// Answers the control transfer `u` (its setup packet at the start of its
// buffer): the data it reads or the bytes it writes, or the status or hold
// that the board's control fault gives.  Records the request.
void answer_control(shared_board& b, transfer& u);

}  // namespace quarn_test

#endif
