#include "fusb_libusb1.h"

#include "fusb_libusb1_clock.h"
#include "fusb_limits.h"
#include "keep_for_good.h"
#include "quarn_log.h"
#include "quarn_usb_error.h"
#include "usbfs_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

using namespace fusb_libusb1_detail;

namespace {

// Marks the thread: a callback on another one was handed over.
thread_local const char t_thread_mark = 0;

const int BLOCK_WAIT_MS = 1000;  // longest wait for one block, or for output to move
const int STOP_WAIT_MS = 3000;   // longest wait for cancelled transfers
// The libusb error whose text describes a transfer's completion status.
int transfer_error(int status)
{
  switch (status) {
  case LIBUSB_TRANSFER_COMPLETED:
    return LIBUSB_SUCCESS;
  case LIBUSB_TRANSFER_TIMED_OUT:
    return LIBUSB_ERROR_TIMEOUT;
  case LIBUSB_TRANSFER_CANCELLED:
    return LIBUSB_ERROR_INTERRUPTED;
  case LIBUSB_TRANSFER_STALL:
    return LIBUSB_ERROR_PIPE;
  case LIBUSB_TRANSFER_NO_DEVICE:
    return LIBUSB_ERROR_NO_DEVICE;
  case LIBUSB_TRANSFER_OVERFLOW:
    return LIBUSB_ERROR_OVERFLOW;
  default:
    return LIBUSB_ERROR_IO;
  }
}

}  // namespace

// ---- device handle ----

fusb_devhandle_libusb1::fusb_devhandle_libusb1(libusb_device_handle* udh, libusb_context* ctx)
  : fusb_devhandle(udh), d_ctx(ctx), d_shared(std::make_shared<fusb_device_shared>())
{
}

fusb_devhandle_libusb1::~fusb_devhandle_libusb1()
{
}

fusb_ephandle* fusb_devhandle_libusb1::make_ephandle(int endpoint, bool input_p,
                                                     int block_size, int nblocks)
{
  if (d_udh == nullptr) {
    quarn_log(QUARN_LOG_ERROR, "quarn: make_ephandle: no libusb device handle");
    return nullptr;
  }
  std::string why = fusb_limits::check_stream(endpoint, block_size, nblocks);
  if (!why.empty()) {
    quarn_log(QUARN_LOG_ERROR, "quarn: make_ephandle: %s", why.c_str());
    return nullptr;
  }

  fusb_ephandle_libusb1* ep =
      new fusb_ephandle_libusb1(d_udh, d_ctx, endpoint, input_p, block_size, nblocks, d_shared);
  if (!ep->allocated()) {
    quarn_log(QUARN_LOG_ERROR, "quarn: libusb_alloc_transfer failed");
    delete ep;
    return nullptr;
  }
  if (!ep->can_wake()) {
    quarn_log(QUARN_LOG_ERROR, "quarn: make_ephandle: eventfd failed: %s", strerror(errno));
    delete ep;
    return nullptr;
  }
  return ep;
}

// ---- endpoint handle ----

fusb_ephandle_libusb1::fusb_ephandle_libusb1(libusb_device_handle* udh, libusb_context* ctx,
                                             int endpoint, bool input_p, int block_size,
                                             int nblocks,
                                             std::shared_ptr<fusb_device_shared> device)
  : fusb_ephandle(endpoint, input_p, block_size, nblocks),
    d_udh(udh),
    d_ctx(ctx),
    d_address(static_cast<unsigned char>(endpoint | (input_p ? LIBUSB_ENDPOINT_IN : 0))),
    d_failed(false),
    d_ended(false),
    d_stranded(false),
    d_error(0),
    d_fill(-1),
    d_taken(0),
    d_set(new transfer_set),
    d_meter(ctx, d_set->in_flight,
            fusb_limits::max_bulk_rate(libusb_get_device_speed(libusb_get_device(udh))), nblocks,
            d_address),
    d_blocks(nullptr),
    d_ring(nblocks),
    d_lender(nblocks)
{
  d_set->device = std::move(device);
  d_set->address = d_address;
  d_set->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  d_set->memory.reset(new unsigned char[static_cast<size_t>(block_size) * nblocks]);
  d_set->blocks.reset(new block[nblocks]);
  d_blocks = d_set->blocks.get();
  for (int i = 0; i < nblocks; i++) {
    block& b = d_blocks[i];
    b.xfer = libusb_alloc_transfer(0);
    b.buf = d_set->memory.get() + static_cast<size_t>(i) * block_size;
    b.set = d_set.get();
  }
}

fusb_ephandle_libusb1::~fusb_ephandle_libusb1()
{
  if (!d_stranded && (d_started || in_flight() > 0))
    stop();
  if (d_stranded) {
    // libusb may still write into these blocks and call back into them.
    keep_for_good(d_set.release());
    return;
  }
  // A callback that handed its transfer back may still be waking this
  // handle: a few instructions, on another thread.
  while (d_set->in_callback.load(std::memory_order_acquire) > 0)
    sched_yield();
  for (int i = 0; i < d_nblocks; i++)
    libusb_free_transfer(d_blocks[i].xfer);
}

fusb_ephandle_libusb1::transfer_set::~transfer_set()
{
  if (wake_fd >= 0)
    close(wake_fd);
}

void LIBUSB_CALL fusb_ephandle_libusb1::on_complete(libusb_transfer* xfer)
{
  // Runs on whichever thread handles events, perhaps not the owner's.  It
  // only records, so that a cancelled stream is never resubmitted from here.
  block* b = static_cast<block*>(xfer->user_data);
  transfer_set* set = b->set;
  set->in_callback.fetch_add(1, std::memory_order_relaxed);
  if (set->owner.load(std::memory_order_relaxed) != &t_thread_mark &&
      set->handed_over.fetch_add(1, std::memory_order_relaxed) == 0 && quarn_log_on(QUARN_LOG_DEBUG))
    quarn_log(QUARN_LOG_DEBUG, "quarn: endpoint 0x%02x: another thread's events handed over a "
              "completion (told once a stream; the count comes at its stop)", set->address);
  b->status = xfer->status;
  b->actual = xfer->actual_length;
  b->state.store(DONE, std::memory_order_release);
  set->moved.fetch_add(static_cast<uint64_t>(xfer->actual_length), std::memory_order_relaxed);
  // Once the count drops, the owner may reuse the block.
  set->in_flight.fetch_sub(1, std::memory_order_release);
  // Either the owner, about to sleep, sees the completion, or this sees
  // that it sleeps (sleep_until_events).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (set->waiting.load(std::memory_order_relaxed)) {
    uint64_t one = 1;
    ssize_t w = ::write(set->wake_fd, &one, sizeof(one));
    (void)w;  // a full counter wakes the owner as well
  }
  // The last touch: once none is in a callback, the owner may free the set.
  set->in_callback.fetch_sub(1, std::memory_order_release);
}

bool fusb_ephandle_libusb1::submit(int i)
{
  block& b = d_blocks[i];
  int length = d_input_p ? d_block_size : b.length;
  const int64_t begun = COUNT_GAPS ? d_meter.begin() : 0;
  libusb_fill_bulk_transfer(b.xfer, d_udh, d_address, b.buf, length, on_complete, &b, 0);
  // In flight before libusb has it: another thread may complete it at once.
  int before = b.state.exchange(IN_FLIGHT, std::memory_order_relaxed);
  d_set->in_flight.fetch_add(1, std::memory_order_acquire);
  int ret = libusb_submit_transfer(b.xfer);
  if (ret < 0) {
    b.state.store(before, std::memory_order_relaxed);
    d_set->in_flight.fetch_sub(1, std::memory_order_relaxed);
    report_usb_failure("libusb_submit_transfer", ret);
    if (ret == LIBUSB_ERROR_NO_MEM)
      report_usbfs_memory();
    failed(ret);
    return false;
  }
  if (COUNT_GAPS)
    d_meter.submitted(begun, length, [this] { return handled_place(); });
  if (d_input_p)
    d_meter.count();  // for output, once the first write is done
  else
    d_taken += static_cast<uint64_t>(length);
  d_ring.push(i);
  return true;
}

// The kernel refused a transfer for want of usbfs memory, which every
// stream of every process shares: say where the limit is, and how to raise
// it.
void fusb_ephandle_libusb1::report_usbfs_memory() const
{
  int64_t limit = usbfs_memory_limit();
  std::string now = limit > 0 ? ", now " + std::to_string(limit >> 20) + " MiB" : "";
  quarn_log(QUARN_LOG_ERROR,
            "quarn: endpoint 0x%02x: the kernel's usbfs memory for transfers is used up "
            "(%s%s, shared by every stream of every process); %s",
            d_address, USBFS_MEMORY_PARAMETER, now.c_str(), usbfs_memory_way_out(0).c_str());
}

/*
 * Handles libusb events until `done()` holds, for at most `timeout_ms`.
 * Threads that share a context take turns as libusb asks, but none holds
 * the events lock while it sleeps: each sleeps on the context's
 * descriptors itself, then the one that gets the lock handles the events
 * (and so runs every handle's callbacks), without waiting, while the
 * others wait for it to finish.  A callback on another thread wakes the
 * owner of its transfer.  So a thread that submits finds the lock free,
 * save while events are being handled, and the gap meter can tell what
 * is pending (fusb_gap_meter.h).
 */
template <typename Done>
fusb_ephandle_libusb1::wait_result fusb_ephandle_libusb1::handle_events_until(Done done,
                                                                              int timeout_ms)
{
  // The fine clock: a wait that ends a tick of the coarse one late (4 ms
  // at 250 Hz) overshoots a short timeout several times over.  Once a round,
  // and only when there is something to wait for.
  const int64_t deadline = monotonic_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
  d_set->owner.store(&t_thread_mark, std::memory_order_relaxed);
  for (bool first = true, last = false; !done(); first = false) {
    // Time that has run out still allows one look that does not wait: at
    // the start, and at the end, since the time may have run out while the
    // process was not run, with completions waiting that nobody has seen.
    int64_t left_ns = std::max<int64_t>(deadline - monotonic_ns(), 0);
    if (left_ns == 0 && !first) {
      if (last)
        return WAIT_TIMEOUT;
      last = true;
    }
    if (!sleep_until_events(done, left_ns) || done())
      continue;
    if (libusb_try_lock_events(d_ctx) == 0) {
      int ret = 0;
      // A thread opening or closing a device asks the handler to give way.
      if (!done() && libusb_event_handling_ok(d_ctx)) {
        timeval zero = {0, 0};
        ret = libusb_handle_events_locked(d_ctx, &zero);
        if (COUNT_GAPS && ret == 0)
          d_meter.events_handled(true, [this] { return handled_place(); });
      }
      libusb_unlock_events(d_ctx);
      if (ret < 0 && ret != LIBUSB_ERROR_INTERRUPTED) {
        if (!d_failed)
          report_usb_failure("libusb_handle_events_locked", ret);
        failed(ret);
        return WAIT_FAILED;
      }
    }
    else {
      // Another thread handles them; it wakes the waiters when it is done.
      int64_t us = std::max<int64_t>(deadline - monotonic_ns(), 0) / 1000;
      timeval tv = {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
      libusb_lock_event_waiters(d_ctx);
      if (!done() && libusb_event_handler_active(d_ctx))
        libusb_wait_for_event(d_ctx, &tv);
      libusb_unlock_event_waiters(d_ctx);
      if (COUNT_GAPS)
        d_meter.events_handled(false, [this] { return handled_place(); });
    }
  }
  return WAIT_DONE;
}

// Sleeps, holding nothing, until the context has events to handle, a
// callback on another thread has handed over one of this stream's
// transfers, or `left_ns` has passed; false when nothing came.
template <typename Done>
bool fusb_ephandle_libusb1::sleep_until_events(Done done, int64_t left_ns)
{
  const libusb_pollfd** fds = libusb_get_pollfds(d_ctx);
  if (!fds)
    return true;  // libusb's own wait, in the handler's pass, then
  std::vector<pollfd> p;
  for (size_t i = 0; fds[i]; i++)
    p.push_back({fds[i]->fd, fds[i]->events, 0});
  libusb_free_pollfds(fds);
  p.push_back({d_set->wake_fd, POLLIN, 0});
  d_set->waiting.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  int r = 1;
  if (!done()) {
    // Rounded up: a wait cut short would end before what it waits for.
    int ms = static_cast<int>(std::min<int64_t>((left_ns + 999999) / 1000000, 1 << 30));
    r = poll(p.data(), static_cast<nfds_t>(p.size()), ms);
  }
  d_set->waiting.store(false, std::memory_order_relaxed);
  uint64_t count;
  while (::read(d_set->wake_fd, &count, sizeof(count)) > 0) {
  }
  return r != 0;
}

bool fusb_ephandle_libusb1::head_done() const
{
  return d_ring.count() == 0 ||
         d_blocks[d_ring.head()].state.load(std::memory_order_acquire) != IN_FLIGHT;
}

// Waits until the oldest block of the stream has completed; false on
// timeout or when events cannot be handled.  A timeout of 0 looks once at
// the completions that have come.
bool fusb_ephandle_libusb1::wait_for_head(int timeout_ms)
{
  if (head_done())
    return true;  // the usual case while data flows: no clock reading
  wait_result w = handle_events_until([this] { return head_done(); }, timeout_ms);
  if (w == WAIT_FAILED)
    d_ended = true;
  return w == WAIT_DONE;
}

bool fusb_ephandle_libusb1::allocated() const
{
  for (int i = 0; i < d_nblocks; i++)
    if (d_blocks[i].xfer == nullptr)
      return false;
  return true;
}

// Back to the free list, empty; it must not be in flight nor in the order.
void fusb_ephandle_libusb1::release(int i)
{
  block& b = d_blocks[i];
  b.state.store(FREE, std::memory_order_relaxed);
  b.length = b.offset = 0;
  d_ring.add_free(i);
}

void fusb_ephandle_libusb1::stream_failed(int status)
{
  if (!d_failed)
    quarn_log(QUARN_LOG_ERROR, "quarn: endpoint 0x%02x: transfer failed: %s", d_address,
              _get_usb_error_str(transfer_error(status)));
  failed(transfer_error(status));
}

// The stream can go on no more; the first reason is the one kept.  A
// stall holds on the device until the host clears it, for any stream.
void fusb_ephandle_libusb1::failed(int usb_err)
{
  if (d_error == 0)
    d_error = usb_err;
  d_failed = true;
  if (usb_err == LIBUSB_ERROR_PIPE)
    d_set->device->halted.fetch_or(halt_bit(), std::memory_order_relaxed);
}

uint32_t fusb_ephandle_libusb1::halt_bit() const
{
  return 1u << ((d_endpoint & 0xf) + (d_input_p ? 16 : 0));
}

// Before a stream starts on an endpoint that a stream of this device left
// stalled: the board sends and takes nothing there until the host clears
// the halt.  (A new open clears it too: SetInterface does.)
bool fusb_ephandle_libusb1::clear_halt()
{
  if (!(d_set->device->halted.load(std::memory_order_relaxed) & halt_bit()))
    return true;
  int ret = libusb_clear_halt(d_udh, d_address);
  if (ret < 0) {
    report_usb_failure("libusb_clear_halt", ret);
    return false;
  }
  quarn_log(QUARN_LOG_DEBUG, "quarn: endpoint 0x%02x: cleared the halt that a stream left", d_address);
  d_set->device->halted.fetch_and(~halt_bit(), std::memory_order_relaxed);
  return true;
}

bool fusb_ephandle_libusb1::misuse(bool want_input, const char* what)
{
  if (d_input_p != want_input) {
    quarn_log(QUARN_LOG_ERROR, "quarn: endpoint 0x%02x: %s on an %s endpoint", d_address, what,
              d_input_p ? "input" : "output");
    return true;
  }
  if (!d_started) {
    quarn_log(QUARN_LOG_ERROR, "quarn: endpoint 0x%02x: %s before start", d_address, what);
    return true;
  }
  return false;
}

bool fusb_ephandle_libusb1::start()
{
  if (d_started && d_failed) {
    quarn_log(QUARN_LOG_ERROR,
              "quarn: endpoint 0x%02x: cannot start: the stream has failed (%s); stop it first",
              d_address, _get_usb_error_str(d_error));
    return false;
  }
  if (d_started)
    return true;
  if (d_stranded) {
    quarn_log(QUARN_LOG_ERROR, "quarn: endpoint 0x%02x: cannot start: %d transfers never came back",
              d_address, in_flight());
    return false;
  }
  if (!clear_halt())
    return false;
  d_failed = false;
  d_ended = false;
  d_error = 0;
  d_started = true;
  d_meter.start();
  d_set->owner.store(&t_thread_mark, std::memory_order_relaxed);
  d_set->handed_over.store(0, std::memory_order_relaxed);
  d_moved_at_start = d_set->moved.load(std::memory_order_relaxed);
  d_gaps_at_start = d_meter.spans().count;
  quarn_log(QUARN_LOG_DEBUG, "quarn: endpoint 0x%02x: %s stream started, %d blocks of %d bytes",
            d_address, d_input_p ? "input" : "output", d_nblocks, d_block_size);
  if (!d_input_p)
    return true;

  // The first submission starts the stream.  A board that fills a block
  // before the next one goes out loses data as at any other time; on
  // hardware the submissions outpace the bus, and nothing is looked at.
  while (d_ring.has_free()) {
    int i = d_ring.take_free();
    if (!submit(i)) {
      release(i);
      // Take back what went out; bytes received earlier stay queued.
      stop();
      return false;
    }
  }
  return true;
}

// Latest first: the device goes on with the transfers still queued while
// the others are cancelled, and what it moves must stay the stream's
// front.  Cancelled output in stream order let the board take the block
// behind one it had taken half of.
void fusb_ephandle_libusb1::cancel_in_flight()
{
  for (int k = d_ring.count() - 1; k >= 0; k--) {
    block& b = d_blocks[d_ring.at(k)];
    if (b.state.load(std::memory_order_acquire) != IN_FLIGHT)
      continue;
    int ret = libusb_cancel_transfer(b.xfer);
    // NOT_FOUND: already completing.  NO_DEVICE: libusb completes it anyway.
    if (ret < 0 && ret != LIBUSB_ERROR_NOT_FOUND && ret != LIBUSB_ERROR_NO_DEVICE)
      report_usb_failure("libusb_cancel_transfer", ret);
  }
}

// Cancelled transfers that brought nothing leave the stream order, so that
// a restart submits them behind the bytes still queued.
void fusb_ephandle_libusb1::drop_empty_blocks()
{
  int n = d_ring.count();
  for (int k = 0; k < n; k++) {
    int i = d_ring.pop();
    block& b = d_blocks[i];
    if (b.state.load(std::memory_order_relaxed) == DONE && b.offset >= b.actual)
      release(i);
    else
      d_ring.push(i);
  }
}

bool fusb_ephandle_libusb1::stop()
{
  d_started = false;
  give_back();
  give_back_held();
  // Nothing after stop is a gap; what was submitted before is judged now.
  if (COUNT_GAPS)
    d_meter.finish([this] { return handled_place(); });
  cancel_in_flight();
  // Nothing may be reused or freed while libusb owns it; after an unplug
  // libusb reports each transfer as gone.  A transfer that does not come
  // back at all (events handled on another context than the handle's)
  // must not hang the caller.
  int64_t deadline = coarse_ms() + STOP_WAIT_MS;
  for (int64_t left; in_flight() > 0 && (left = deadline - coarse_ms()) > 0;) {
    // Events that cannot be handled (the line is printed once) are tried
    // again, more slowly, until the bound.
    if (handle_events_until([this] { return in_flight() == 0; }, static_cast<int>(left)) ==
        WAIT_FAILED)
      usleep(1000);
  }
  if (quarn_log_on(QUARN_LOG_DEBUG))
    quarn_log(QUARN_LOG_DEBUG, "quarn: endpoint 0x%02x: stream stopped after %llu bytes, %llu "
              "%s, %llu completions handed over by other threads' events, %d transfers not back",
              d_address,
              static_cast<unsigned long long>(d_set->moved.load(std::memory_order_relaxed) -
                                              d_moved_at_start),
              static_cast<unsigned long long>(d_meter.spans().count - d_gaps_at_start),
              d_input_p ? "overruns" : "underruns",
              static_cast<unsigned long long>(d_set->handed_over.load(std::memory_order_relaxed)),
              in_flight());
  if (in_flight() > 0) {
    d_stranded = true;
    quarn_log(QUARN_LOG_ERROR,
              "quarn: endpoint 0x%02x: %d transfers did not come back after cancelling; they stay "
              "allocated", d_address, in_flight());
    return false;
  }
  if (d_input_p) {
    drop_empty_blocks();
  }
  else {
    // Cancelled output is dropped; a partly filled block stays queued.
    while (d_ring.count() > 0)
      release(d_ring.pop());
  }
  return true;
}

int fusb_ephandle_libusb1::read(void* buffer, int nbytes)
{
  return receive(buffer, nbytes, BLOCK_WAIT_MS, EACH_BLOCK, nullptr);
}

int fusb_ephandle_libusb1::read_some(void* buffer, int nbytes, int timeout_ms)
{
  return receive(buffer, nbytes, timeout_ms, UNTIL_SOME, nullptr);
}

int fusb_ephandle_libusb1::read_in_place(const void** data, int nbytes, int timeout_ms)
{
  const unsigned char* at = nullptr;
  int n = receive(nullptr, nbytes, timeout_ms, UNTIL_SOME, &at);
  *data = at;
  return n;
}

// The blocks that read_in_place lent go back to the device, at the
// caller's next call: their bytes were the caller's until then.
void fusb_ephandle_libusb1::give_back()
{
  d_lender.give_back_until_next_call([this](int i) {
    if (!d_started || d_failed || !submit(i))
      release(i);
  });
}

// Copies stream bytes into `buffer`, waiting at most `wait_ms` as `wait`
// says.  With `lend`, it copies nothing: *lend points at the bytes in the
// blocks, as far as the blocks lie one after another, and the blocks used
// up are lent.
int fusb_ephandle_libusb1::receive(void* buffer, int nbytes, int wait_ms, wait_mode wait,
                                   const unsigned char** lend)
{
  const read_mode mode = lend ? LEND : COPY;
  if (misuse(true, "read"))
    return -1;
  give_back();
  unsigned char* out = static_cast<unsigned char*>(buffer);
  int copied = 0;
  while (copied < nbytes && head_ready(copied > 0, wait, wait_ms, mode)) {
    block& b = d_blocks[d_ring.head()];
    // A gap that begins here: a caller with a deadline learns of it before
    // the bytes behind it (the SoapySDR module's overflow comes where its
    // elements jump).
    if (COUNT_GAPS && d_meter.handed_back(d_taken + static_cast<uint64_t>(b.offset)) &&
        wait == UNTIL_SOME)
      break;
    // What a transfer received before it failed (usbfs counts the bytes
    // before the status) is the stream's too.
    int n = std::min(b.actual - b.offset, nbytes - copied);
    if (mode == COPY)
      memcpy(out + copied, b.buf + b.offset, static_cast<size_t>(n));
    else if (copied == 0)
      *lend = b.buf + b.offset;
    else if (*lend + copied != b.buf + b.offset)
      break;  // not where the bytes lent so far end
    b.offset += n;
    copied += n;
    if (b.offset < b.actual || !head_used_up(mode))
      break;  // the caller's buffer is full, or the stream has ended
  }
  if (copied == 0 && d_ended)
    return -1;
  return copied;
}

// Whether the oldest block has data to give now: waiting for it as `wait`
// says (not at all once a read has some), never once the stream has
// ended, nor, to lend, while half the blocks are lent.
bool fusb_ephandle_libusb1::head_ready(bool have_some, wait_mode wait, int wait_ms,
                                       read_mode mode)
{
  if (d_ended)
    return false;
  // Once blocks can no longer be resubmitted, the stream ends when the
  // ones still out have been read.
  if (d_ring.count() == 0) {
    if (d_lender.none())
      d_ended = true;
    return false;
  }
  if (mode == LEND && d_lender.full())
    return false;
  return wait == UNTIL_SOME && have_some ? head_done() : wait_for_head(wait_ms);
}

// The oldest block, read to its end, leaves the order: back to the device
// at once, or lent until the caller's next call.  False when its transfer
// had failed, which ends the stream.
bool fusb_ephandle_libusb1::head_used_up(read_mode mode)
{
  int i = d_ring.pop();
  block& b = d_blocks[i];
  d_taken += static_cast<uint64_t>(b.actual);
  b.offset = 0;
  const bool failed_transfer =
      b.status != LIBUSB_TRANSFER_COMPLETED && b.status != LIBUSB_TRANSFER_CANCELLED;
  if (failed_transfer) {
    // Bytes behind a failed transfer would hide a gap: the stream ends,
    // and this block, used up, does not hold up a later start.
    stream_failed(b.status);
    d_ended = true;
  }
  if (mode == LEND)
    d_lender.lend_until_next_call(i);
  else if (failed_transfer || d_failed || !submit(i))
    release(i);
  return !failed_transfer;
}

// stop takes back what is lent by name: the stream's blocks are its own.
void fusb_ephandle_libusb1::give_back_held()
{
  d_lender.give_back_all_by_name([this](int i) { release(i); });
}

// The next block of input, whole (from where reads left off), lent until
// give_block: as read_in_place, but block by block, and any number of them
// lent at once up to half the blocks.
int fusb_ephandle_libusb1::take_block(const void** data, int* index, int timeout_ms)
{
  *data = nullptr;
  *index = -1;
  if (misuse(true, "take_block"))
    return -1;
  give_back();
  if (d_ended)
    return -1;
  if (d_ring.count() == 0) {
    if (d_lender.none())
      d_ended = true;
    return d_ended ? -1 : 0;
  }
  if (d_lender.full())
    return 0;
  if (!wait_for_head(timeout_ms))
    return d_ended ? -1 : 0;
  // A gap that begins at this block is told before the block is lent.
  if (COUNT_GAPS &&
      d_meter.handed_back(d_taken + static_cast<uint64_t>(d_blocks[d_ring.head()].offset)))
    return 0;
  int i = d_ring.pop();
  block& b = d_blocks[i];
  int n = b.actual - b.offset;
  *data = b.buf + b.offset;
  *index = i;
  d_taken += static_cast<uint64_t>(b.actual);
  b.offset = 0;
  d_lender.lend_by_name(i);
  // As in receive: bytes behind a failed transfer would hide a gap.
  if (b.status != LIBUSB_TRANSFER_COMPLETED && b.status != LIBUSB_TRANSFER_CANCELLED) {
    stream_failed(b.status);
    d_ended = true;
  }
  if (n == 0 && d_ended)
    return -1;
  return n;
}

// A block that take_block or take_free_block lent goes back: input to the
// device, output unsent to the free list.
void fusb_ephandle_libusb1::give_block(int index)
{
  if (!d_lender.give_back_by_name(index)) {
    quarn_log(QUARN_LOG_ERROR, "quarn: endpoint 0x%02x: block %d is not lent", d_address, index);
    return;
  }
  if (!d_input_p || !d_started || d_failed || !submit(index))
    release(index);
}

// A free output block, lent until send_block or give_block; what write
// has queued in a block goes out first, so that the stream keeps its order.
int fusb_ephandle_libusb1::take_free_block(void** data, int* index, int timeout_ms)
{
  *data = nullptr;
  *index = -1;
  if (misuse(false, "take_free_block") || d_failed)
    return -1;
  if (d_fill >= 0 && d_blocks[d_fill].length > 0 && !submit_fill())
    return -1;
  int i = d_fill;
  d_fill = -1;
  while (i < 0) {
    if (!reclaim_output())
      return -1;
    if (d_ring.has_free())
      i = d_ring.take_free();
    else if (d_ring.count() == 0)
      return 0;  // every block is lent
    else if (!wait_for_head(timeout_ms))
      return d_failed ? -1 : 0;
  }
  d_lender.lend_by_name(i);
  *data = d_blocks[i].buf;
  *index = i;
  return d_block_size;
}

// The first `nbytes` of a block that take_free_block lent go out.
bool fusb_ephandle_libusb1::send_block(int index, int nbytes)
{
  if (d_input_p || !d_lender.lent_by_name(index) || nbytes < 0 || nbytes > d_block_size) {
    quarn_log(QUARN_LOG_ERROR, "quarn: endpoint 0x%02x: cannot send %d bytes of block %d",
              d_address, nbytes, index);
    return false;
  }
  if (nbytes == 0 || d_failed) {
    give_block(index);
    return !d_failed;
  }
  d_lender.give_back_by_name(index);
  d_blocks[index].length = nbytes;
  if (!submit(index)) {
    release(index);
    return false;
  }
  // As the first write does, it starts the stream.
  d_meter.count();
  return true;
}

void* fusb_ephandle_libusb1::block_buffer(int index) const
{
  return index >= 0 && index < d_nblocks ? d_blocks[index].buf : nullptr;
}

// Returns completed output blocks to the free list in order; false when
// one of them failed.
bool fusb_ephandle_libusb1::reclaim_output()
{
  while (d_ring.count() > 0 &&
         d_blocks[d_ring.head()].state.load(std::memory_order_acquire) == DONE) {
    int i = d_ring.pop();
    block& b = d_blocks[i];
    if (b.status != LIBUSB_TRANSFER_COMPLETED || b.actual < b.length)
      stream_failed(b.status == LIBUSB_TRANSFER_COMPLETED ? LIBUSB_TRANSFER_ERROR : b.status);
    release(i);
  }
  return !d_failed;
}

int fusb_ephandle_libusb1::write(const void* buffer, int nbytes)
{
  return send(buffer, nbytes, BLOCK_WAIT_MS, EACH_BLOCK);
}

int fusb_ephandle_libusb1::write_some(const void* buffer, int nbytes, int timeout_ms)
{
  return send(buffer, nbytes, timeout_ms, UNTIL_SOME);
}

// Queues bytes from `buffer`, waiting at most `wait_ms` for a free block as
// `wait` says.
int fusb_ephandle_libusb1::send(const void* buffer, int nbytes, int wait_ms, wait_mode wait)
{
  if (misuse(false, "write"))
    return -1;
  if (d_failed)
    return -1;
  const unsigned char* in = static_cast<const unsigned char*>(buffer);
  int accepted = 0;
  while (accepted < nbytes) {
    if (!reclaim_output())
      return -1;
    if (d_fill < 0) {
      if (!d_ring.has_free()) {
        if (d_ring.count() == 0)
          break;  // every block is lent (take_free_block)
        if (wait == UNTIL_SOME && accepted > 0 ? !head_done() : !wait_for_head(wait_ms)) {
          if (d_failed)
            return -1;
          break;  // nothing came back in time
        }
        continue;
      }
      d_fill = d_ring.take_free();
    }
    block& b = d_blocks[d_fill];
    int n = d_block_size - b.length;
    if (n > nbytes - accepted)
      n = nbytes - accepted;
    memcpy(b.buf + b.length, in + accepted, static_cast<size_t>(n));
    b.length += n;
    accepted += n;
    if (b.length == d_block_size && !submit_fill())
      return -1;
  }
  // The first write after start, or after wait_for_completion, starts the
  // stream; what comes after it may follow a gap.
  if (in_flight() > 0 || d_ring.count() > 0)
    d_meter.count();
  return accepted;
}

// Sends the block being filled; on failure it goes back to the free list.
bool fusb_ephandle_libusb1::submit_fill()
{
  int i = d_fill;
  d_fill = -1;
  if (submit(i))
    return true;
  release(i);
  return false;
}

void fusb_ephandle_libusb1::wait_for_completion()
{
  finish_output(-1);
}

bool fusb_ephandle_libusb1::finish_output(int timeout_ms)
{
  if (d_input_p || !d_started)
    return true;
  const int64_t deadline = monotonic_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
  // Nothing goes out once the stream has failed: the board would get data
  // that follows bytes that were lost.
  if (d_fill >= 0 && d_blocks[d_fill].length > 0 && reclaim_output())
    submit_fill();
  // Nothing is submitted meanwhile, so any completion lowers the count.
  // One reading of it a round: another thread may complete the last
  // transfer at any moment.
  for (int before; (before = in_flight()) > 0;) {
    int wait_ms = BLOCK_WAIT_MS;
    if (timeout_ms >= 0) {
      int64_t left = deadline - monotonic_ns();
      if (left <= 0)
        break;  // still going out
      // Rounded up: a wait cut short would end before its last completion.
      wait_ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, BLOCK_WAIT_MS));
    }
    wait_result w = handle_events_until([&] { return in_flight() < before; }, wait_ms);
    if (w == WAIT_FAILED)
      break;
    if (w == WAIT_TIMEOUT && wait_ms < BLOCK_WAIT_MS)
      break;
    if (w == WAIT_TIMEOUT) {
      if (!d_failed)
        quarn_log(QUARN_LOG_ERROR, "quarn: endpoint 0x%02x: no output transfer completed for 1 s; "
                  "giving up with %d in flight", d_address, in_flight());
      failed(LIBUSB_ERROR_TIMEOUT);
      break;
    }
  }
  reclaim_output();
  // The board runs dry now because output ended, not because it came late.
  if (COUNT_GAPS)
    d_meter.finish([this] { return d_taken; });
  return in_flight() == 0 && !d_failed;
}

// The stream bytes the host has handled: for output those submitted, for
// input those of the blocks read and of the completed ones in stream order
// before the first still in flight.  At a gap, every block has completed.
uint64_t fusb_ephandle_libusb1::handled_place() const
{
  if (!d_input_p)
    return d_taken;
  uint64_t place = d_taken;
  for (int k = 0; k < d_ring.count(); k++) {
    const block& b = d_blocks[d_ring.at(k)];
    if (b.state.load(std::memory_order_acquire) == IN_FLIGHT)
      break;
    place += static_cast<uint64_t>(b.actual);
  }
  return place;
}

fusb_gap_spans fusb_ephandle_libusb1::gaps() const
{
  return d_meter.spans();
}
