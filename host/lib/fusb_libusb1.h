// The libusb-1.0 fast-USB back end: endpoint handles that stream blocks as
// asynchronous bulk transfers, with libusb events handled on the caller's
// thread inside read, write, wait_for_completion and stop.
#ifndef INCLUDED_FUSB_LIBUSB1_H
#define INCLUDED_FUSB_LIBUSB1_H

#include "fusb.h"
#include "fusb_block_ring.h"
#include "fusb_gap_meter.h"
#include "fusb_lender.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// What the endpoint handles of one device share, whichever thread uses
// them; it outlives the device handle while any of them is left.
struct fusb_device_shared {
  // Endpoints whose stream ended in a stall, which holds until the host
  // clears it: bit `endpoint`, plus 16 for input.
  std::atomic<uint32_t> halted{0};
};

class fusb_devhandle_libusb1 : public fusb_devhandle {
public:
  // `ctx` is the context `udh` was opened in; its events are handled by the
  // endpoint handles.  Neither is checked here: make_ephandle refuses a
  // null libusb handle.
  fusb_devhandle_libusb1(libusb_device_handle* udh, libusb_context* ctx);
  ~fusb_devhandle_libusb1() override;

  // Null, with one line on standard error, for a null libusb handle or
  // what fusb_sysconfig::check_stream refuses.
  fusb_ephandle* make_ephandle(int endpoint, bool input_p, int block_size,
                               int nblocks) override;

  libusb_context* get_context() const { return d_ctx; }

private:
  libusb_context* d_ctx;
  std::shared_ptr<fusb_device_shared> d_shared;
};

/*
 * One stream: `nblocks` transfers of `block_size` bytes, all allocated when
 * the handle is made and reused.  Used by one thread at a time; other
 * handles on the same context may be used by other threads meanwhile, and
 * whichever of them handles libusb's events runs this handle's callbacks.
 *
 * Input: start submits every block; read copies stream bytes in order and
 * resubmits each block as soon as it is used up.  A read waits at most one
 * second for the next block; it returns fewer bytes than asked (0 included)
 * when none came in that time, with the stream still running.  When the
 * stream fails (stall, transfer error, device gone), every byte received
 * before the failure is still delivered; then read returns -1.  stop keeps
 * the bytes already received; a later start and read go on from them.
 *
 * Output: write fills blocks and submits each full one, waiting at most one
 * second for a free block; wait_for_completion submits a partly filled
 * block and waits until every transfer has finished, failed, or none has
 * finished for a second (then the stream has failed).
 *
 * Each handle counts its gaps (fusb_gaps): its gap meter judges every
 * submission once libusb has it (fusb_gap_meter.h).
 *
 * stop cancels every transfer and waits at most three seconds for them to
 * come back.  Transfers that do not are left allocated, since libusb still
 * owns them, and the handle will not start again.  The destructor stops a
 * running stream first.
 */
class fusb_ephandle_libusb1 : public fusb_ephandle {
public:
  fusb_ephandle_libusb1(libusb_device_handle* udh, libusb_context* ctx, int endpoint,
                        bool input_p, int block_size, int nblocks,
                        std::shared_ptr<fusb_device_shared> device);
  ~fusb_ephandle_libusb1() override;

  bool start() override;
  bool stop() override;
  int write(const void* buffer, int nbytes) override;
  int read(void* buffer, int nbytes) override;
  void wait_for_completion() override;

  // read() that waits at most `timeout_ms` for the first bytes and then
  // copies only what has come; write() that waits at most `timeout_ms` for
  // room and then queues only what fits; wait_for_completion() that waits
  // at most `timeout_ms` (-1: as long as output moves), true when every
  // byte has gone.  Output ends there in any case: the board running dry
  // afterwards is no underrun.
  int read_some(void* buffer, int nbytes, int timeout_ms);
  // read_some() without the copy: *data points at the bytes in the
  // stream's blocks, which go back to the device at the next call.
  int read_in_place(const void** data, int nbytes, int timeout_ms);
  int write_some(const void* buffer, int nbytes, int timeout_ms);
  bool finish_output(int timeout_ms);

  // Blocks lent one by one, until given back by name (fusb_sysconfig's
  // take_block and the rest).
  int take_block(const void** data, int* index, int timeout_ms);
  void give_block(int index);
  int take_free_block(void** data, int* index, int timeout_ms);
  bool send_block(int index, int nbytes);
  void* block_buffer(int index) const;

  // False when the constructor could not allocate every transfer; when it
  // could not make the descriptor that wakes the owner.
  bool allocated() const;
  bool can_wake() const { return d_set->wake_fd >= 0; }

  // The libusb_error code of the stream's failure; 0 while it runs.
  int error() const { return d_error; }

  // Overruns (input) or underruns (output) so far; any thread may ask.
  fusb_gap_spans gaps() const;
  // The bytes that crossed the bus, as the completions said; any thread
  // may ask.
  uint64_t moved() const { return d_set->moved.load(std::memory_order_relaxed); }

private:
  enum block_state { FREE, IN_FLIGHT, DONE };
  enum wait_result { WAIT_DONE, WAIT_TIMEOUT, WAIT_FAILED };
  // How a read or write waits: for each block (read, write), or only while
  // it has moved nothing (read_some, write_some and the rest).
  enum wait_mode { EACH_BLOCK, UNTIL_SOME };
  // Where a read's bytes go: copied out, or lent where they lie.
  enum read_mode { COPY, LEND };

  struct transfer_set;

  struct block {
    libusb_transfer* xfer = nullptr;
    unsigned char* buf = nullptr;
    transfer_set* set = nullptr;
    // The completion callback writes `status` and `actual`, then publishes
    // them with `state`; it may run on any thread that handles events.
    std::atomic<int> state{FREE};
    int status = 0;  // libusb_transfer_status of the last completion
    int actual = 0;  // bytes the last transfer moved (input: received)
    // The owning thread's alone.
    int length = 0;  // output: bytes filled
    int offset = 0;  // input: bytes already read
  };

  // Everything a callback touches.  It outlives the handle when transfers
  // never come back, so a late callback still finds it.
  struct transfer_set {
    std::atomic<int> in_flight{0};
    std::atomic<uint64_t> moved{0};
    // The owner sleeps on the context's descriptors and on `wake_fd`, which
    // a callback on another thread writes while `waiting`: that thread
    // hands the completion over, and the owner's descriptors may never
    // show it.
    int wake_fd = -1;
    std::atomic<bool> waiting{false};
    // Callbacks that have begun and not ended: the set goes only when none
    // has, and none is in flight.
    std::atomic<int> in_callback{0};
    // The thread that last waited or submitted on the handle (a mark of
    // its own), and the completions that another thread's events handed
    // over since the start: the debug log tells them.
    std::atomic<const void*> owner{nullptr};
    std::atomic<uint64_t> handed_over{0};
    unsigned char address = 0;
    std::shared_ptr<fusb_device_shared> device;
    std::unique_ptr<block[]> blocks;
    std::unique_ptr<unsigned char[]> memory;
    ~transfer_set();
  };

  static void LIBUSB_CALL on_complete(libusb_transfer* xfer);

  template <typename Done>
  wait_result handle_events_until(Done done, int timeout_ms);
  template <typename Done>
  bool sleep_until_events(Done done, int64_t left_ns);
  int in_flight() const { return d_set->in_flight.load(std::memory_order_acquire); }
  int receive(void* buffer, int nbytes, int wait_ms, wait_mode wait, const unsigned char** lend);
  bool head_ready(bool have_some, wait_mode wait, int wait_ms, read_mode mode);
  bool head_used_up(read_mode mode);
  void give_back();
  void give_back_held();
  int send(const void* buffer, int nbytes, int wait_ms, wait_mode wait);
  bool submit(int i);
  bool head_done() const;
  bool wait_for_head(int timeout_ms);
  void cancel_in_flight();
  void drop_empty_blocks();
  void release(int i);
  void stream_failed(int status);
  bool reclaim_output();
  bool submit_fill();
  bool misuse(bool want_input, const char* what);
  void failed(int usb_err);
  void report_usbfs_memory() const;
  uint32_t halt_bit() const;
  bool clear_halt();
  uint64_t handled_place() const;

  libusb_device_handle* d_udh;
  libusb_context* d_ctx;
  unsigned char d_address;
  bool d_failed;    // no more transfers go out; a line has been printed
  bool d_ended;     // input: nothing more will be delivered
  bool d_stranded;  // stop gave up on transfers that never came back
  int d_error;      // libusb_error code of the first failure, 0 while none
  int d_fill;       // output: block being filled, -1 when none

  uint64_t d_taken;  // input: bytes of the blocks read to the end; output: bytes submitted
  // What the debug log's stop line counts from.
  uint64_t d_moved_at_start = 0;
  uint64_t d_gaps_at_start = 0;

  std::unique_ptr<transfer_set> d_set;
  fusb_gap_meter d_meter;
  block* d_blocks;
  fusb_block_ring d_ring;
  fusb_lender d_lender;
};

#endif
