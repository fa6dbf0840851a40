// An emulated USB bus for tests: umockdev fakes sysfs and the usbfs device
// nodes, so the real libusb-1.0 runs its own Linux back end against devices
// whose behaviour a test scripts.  Programs using it run with umockdev's
// preload and ours in front of it (run_under_umockdev).
//
// The boards answer as the kernel would: one interface (0) with alternate
// settings 0 and 1 and bulk endpoints 6 IN and 2 OUT; an interface is held
// by one open file at a time.  The URB ioctls are answered in the process
// that makes them, by our preload's usbfs engine (urb_engine), against
// each board's state, which every process on the bus shares (board_state);
// umockdev's handler, on its thread in the process that made the bus,
// answers the rest.  Every setter and getter here is safe to call while
// libusb is talking to the device, from this process or another.
#ifndef INCLUDED_QUARN_TESTS_USB_EMU_H
#define INCLUDED_QUARN_TESTS_USB_EMU_H

#include "emu_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarn_test {

class usb_device_state;

class emulated_device {
public:
  uint8_t address() const;  // the device number on bus 1
  std::string node() const;  // its usbfs node, /dev/bus/usb/001/NNN
  uint16_t vendor() const;
  uint16_t product() const;

  void fail_claim(int err);
  void fail_set_interface(int err);
  // Applies to every control request from now on.
  void control_fault(const usb_fault& f);
  // Applies to every bulk OUT transfer submitted from now on.
  void bulk_out_fault(const usb_fault& f);
  // Data that vendor IN request `bRequest` answers with (at most wLength
  // bytes of it).  Other IN requests answer with no data.
  void answer_vendor_in(uint8_t bRequest, const std::string& data);
  // ASCII string descriptor `index` (English, language 0x0409).
  void set_string(uint8_t index, const std::string& ascii);

  void set_stream(stream_kind kind);
  // Signals instead of a test pattern, as CS16 samples (I then Q):
  // - the samples of the file at `path`, looped (its size a whole number
  //   of samples);
  void play_file(const std::string& path);
  // - a tone `hz` from the centre (below it when negative), of `amplitude`
  //   of full scale, in a stream of `sample_rate` samples a second;
  void play_tone(double hz, double amplitude, double sample_rate);
  // - what its OUT endpoint takes, played back on IN byte for byte from
  //   the moment a board in real time first plays it (silence before, and
  //   where OUT has not taken as much).
  void play_loopback();
  // In real time, only lose_packet_at applies: a packet lost inside the
  // board, which the host has no way to see.
  void set_stream_faults(const stream_faults& f);
  // Makes the board work in real time, as hardware does, instead of on
  // demand.  From its first input submission on, it produces its stream at
  // `rate` bytes per second, in whole values of the stream: into the pending
  // input transfers first (each completes when full), then into a FIFO of
  // `fifo` bytes; what finds no room is lost, and the stream goes on past
  // it.  From its first output submission on, it plays output at the same
  // rate from a FIFO of that size, taking data from pending output transfers
  // whenever the FIFO has room (each completes once all of its bytes are
  // in).  Data crosses the bus packet by packet at `bus` bytes per second.
  // Time passes whether or not the host reaps.  The bus's default is USB
  // 2.0's bulk rate, 13 packets of 512 bytes each microframe.
  void set_realtime(uint64_t rate, size_t fifo = 16384, uint64_t bus = USB2_BUS_RATE);
  // USB 2.0 is half duplex: a board's two directions share the bus's
  // time, and so do all the boards behind one host controller, as every
  // board here is at first.  With `own`, the board has a bus (a host
  // controller) of its own, whose time it shares with no other board.
  void set_own_bus(bool own);
  realtime_report realtime() const;
  // Bytes produced on the IN endpoint so far (lost ones included), and
  // everything the OUT endpoint has taken, in order (a transfer counts once
  // it completes).
  uint64_t bytes_streamed() const;
  std::string received() const;
  // The file that holds it, in the testbed: it goes with the bus.
  std::string received_file() const;
  // Removes the device from the bus now, as an unplug does: the first
  // transfer in flight fails with a transaction error (EPROTO), the others
  // as shut down (ESHUTDOWN); new requests fail with ENODEV.
  void vanish();

  // Requests seen, in order; `open` is an open of the device node.
  std::vector<usb_event> events() const;
  std::vector<setup_packet> control_setups() const;
  void clear_events();

  explicit emulated_device(std::shared_ptr<usb_device_state> s);

private:
  std::shared_ptr<usb_device_state> d_state;
};

class emulated_bus {
public:
  emulated_bus();
  ~emulated_bus();

  // Adds a device after the ones already there; libusb lists them in this
  // order.  Without a node, libusb lists the device but cannot open it.
  emulated_device& add(uint16_t vendor, uint16_t product, bool with_node = true);

  // The usbfs memory that the transfers of every device here share, as the
  // kernel's usbcore.usbfs_memory_mb does for every process (16 MiB by
  // default; less here stands for what other processes hold); each
  // transfer costs its buffer and 512 bytes beside.  A submission that
  // finds no room fails with ENOMEM.
  void set_usbfs_memory(uint64_t bytes);
  // The kernel's parameter itself, as the library reads it in sysfs
  // (/sys/module/usbcore/parameters/usbfs_memory_mb; 0: no limit), and the
  // memory to match.  A new bus has the kernel's default, 16.
  void set_usbfs_memory_parameter(unsigned mb);
  uint64_t usbfs_memory_in_use() const;

  const std::vector<std::unique_ptr<emulated_device>>& devices() const;

  // The speed that `d`'s sysfs record reports (a libusb_speed; a new
  // device is high speed, 480 Mb/s), as a libusb context reads it when it
  // lists the devices.  A bus faster than high speed's bulk rate takes a
  // speed whose rate carries it, or the host paces itself by a bus slower
  // than the one its board is on.
  void set_speed(const emulated_device& d, int speed);
  // The slowest speed from high speed up whose bulk rate carries
  // `bus_rate` bytes per second, or the fastest there is.
  static int speed_carrying(uint64_t bus_rate);

  // Stops (true) or starts again the thread that plays the hardware's
  // clock in this process, as for a process that the system does not run
  // for a while: time goes on, and the transfers of boards in real time
  // complete as it does, but only a call of this process that looks at a
  // board (a submission, a reap, a poll) brings it up to date.
  static void hold_clock(bool held);

  // True when the process runs with umockdev's preload.
  static bool available();

private:
  struct impl;
  std::unique_ptr<impl> d_impl;

  emulated_bus(const emulated_bus&) = delete;
  emulated_bus& operator=(const emulated_bus&) = delete;
};

// Makes sure the process runs with the emulator's preloads (ours, then
// umockdev's): if not, re-executes it with them (and the AddressSanitizer
// link-order check off, since they come first).  Returns only when they
// are loaded.
void run_under_umockdev(int argc, char** argv);

}  // namespace quarn_test

#endif
