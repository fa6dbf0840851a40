// What the emulated bus's parts all speak of: requests as a board sees
// them, the faults a test scripts, the patterns a board streams and what a
// board in real time reports.  The test's side (usb_emu) and the boards'
// shared state (board_state) both build on these.
#ifndef INCLUDED_QUARN_EMU_TYPES_H
#define INCLUDED_QUARN_EMU_TYPES_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn_test {

struct setup_packet {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
  bool operator==(const setup_packet& o) const
  {
    return bmRequestType == o.bmRequestType && bRequest == o.bRequest && wValue == o.wValue &&
           wIndex == o.wIndex && wLength == o.wLength;
  }
};

// One usbfs request as the device saw it.
struct usb_event {
  enum kind_t { open, claim, release, set_interface, control, submit, discard, other };
  kind_t kind;
  unsigned interface = 0;  // claim, release, set_interface
  unsigned alt = 0;        // set_interface
  setup_packet setup{};    // control
  uint8_t endpoint = 0;    // submit, discard (address, 0x80 set for IN)
  int length = 0;          // submit: buffer length
};

// How the device answers a kind of request.  `err` fails the ioctl itself
// with that errno; `urb_status` completes the transfer with that status
// (-EPIPE a stall, -EPROTO an I/O error, ...); `never_complete` holds the
// transfer until libusb gives up and discards it.
struct usb_fault {
  int err = 0;
  int urb_status = 0;
  bool never_complete = false;
  int times = -1;  // how many requests it applies to; -1: all from now on
  int after = 0;   // requests that pass untouched before it applies
};

// What the bulk IN endpoint streams.
enum class stream_kind {
  counting16,  // the counting test pattern, 16-bit words in host order
  sequence32,  // a 32-bit sequence number per 4 bytes, host order
  // Signals, in CS16 (I then Q, 16 bits each, host order):
  file,        // a file's samples, looped
  tone,        // a tone at an offset from the centre
  loopback,    // what the OUT endpoint took, played back
};

// Fills `n` bytes of test pattern `kind` (counting16 or sequence32) from
// stream byte `pos` on: what a board that streams it sends there.
void fill_pattern(stream_kind kind, uint64_t pos, unsigned char* out, size_t n);

// Faults that act on the IN stream; byte positions count stream bytes the
// device has produced so far.
struct stream_faults {
  uint64_t lose_packet_at = UINT64_MAX;   // drop one 512-byte packet there
  uint64_t lose_block_at = UINT64_MAX;    // drop one whole transfer there
  uint64_t short_packet_at = UINT64_MAX;  // end a transfer early there
  // A stall, or a transaction error, there: the transfer it falls in ends
  // with the bytes before it (usbfs counts the bytes before the status).
  // A stall holds until the host clears it; an error hits that one transfer.
  uint64_t stall_at = UINT64_MAX;
  uint64_t error_at = UINT64_MAX;
  uint64_t vanish_at = UINT64_MAX;        // the device disappears there
  uint64_t pause_at = UINT64_MAX;         // nothing completes for a while
  std::chrono::milliseconds pause_for{0};
  // Input submissions that return only after a while, as when the system
  // does not run the process in the middle of one; the board goes on
  // meanwhile.  In real time too.
  struct slow_submission {
    uint64_t index = UINT64_MAX;  // of the board's input submissions, 0 the first
    std::chrono::milliseconds takes{0};
  };
  static const int SLOW_SUBMISSIONS = 4;
  slow_submission slow[SLOW_SUBMISSIONS];
};

// What a board in real time (emulated_device::set_realtime) has done so far.
struct realtime_report {
  uint64_t produced = 0;  // input bytes the board produced
  uint64_t delivered = 0; // of them, bytes put into transfers
  uint64_t lost = 0;      // of them, bytes lost for want of room in holes
  // Each hole in the stream (a loss that later data followed): the stream
  // bytes delivered before its first lost byte; the first 4096 of them,
  // of `hole_count`.
  std::vector<uint64_t> losses;
  uint64_t hole_count = 0;
  uint64_t played = 0;    // output bytes played
  // Each time the output ran empty with more data coming later: the bytes
  // played before it; the first 4096, of `dry_count`.
  std::vector<uint64_t> dry_spells;
  uint64_t dry_count = 0;
};

// USB 2.0's bulk rate: 13 packets of 512 bytes each microframe.
const uint64_t USB2_BUS_RATE = 13 * 512 * 8000;

}  // namespace quarn_test

#endif
