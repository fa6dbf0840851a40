// A URB as the emulated board sees it: submitted by one open file of the
// device node, in that process's memory.
#ifndef INCLUDED_QUARN_EMU_TRANSFER_H
#define INCLUDED_QUARN_EMU_TRANSFER_H

#include <cstdint>
#include <string>

struct usbdevfs_urb;

namespace quarn_test {

struct transfer {
  uint64_t seq = 0;                   // submission order, over the process
  usbdevfs_urb* urb = nullptr;        // the caller's
  unsigned char* buf = nullptr;       // its buffer
  unsigned char type = 0;
  unsigned char endpoint = 0;         // address, 0x80 set for IN
  int length = 0;
  bool held = false;                  // completes only when discarded
  int status = 0;                     // a status it completes with, or 0
  int64_t ready_at = 0;               // not before then (monotonic ns)
  std::string in_data;                // control IN answer
  int out_length = 0;                 // control OUT data length
  // A bulk transfer of a board in real time: bytes filled (IN) or taken
  // (OUT) so far, and whether it is complete.
  bool realtime = false;
  int filled = 0;
  bool done = false;
  uint64_t charged = 0;               // usbfs memory it holds
};

// Where what the board took on its OUT endpoint goes, in order.
class received_log {
public:
  virtual void append(const unsigned char* data, size_t n) = 0;

protected:
  ~received_log() = default;
};

}  // namespace quarn_test

#endif
