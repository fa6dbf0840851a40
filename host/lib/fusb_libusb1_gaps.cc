// Where the host fell behind the board, and where it caught up: the gap
// accounting of the libusb back end, beside the data it watches move
// (fusb_libusb1.cc).  A submission that finds no transfer of the stream in
// flight follows a gap; the host has caught up once an event pass has
// handled every completion with transfers of the stream still pending.

#include "fusb_libusb1.h"

#include "fusb_libusb1_clock.h"

#include <algorithm>

using namespace fusb_libusb1_detail;

// Before a submission: the time it begins, once the completions that
// nobody has handled yet are counted (they would hide a gap, or, in one,
// the moment the host has caught up).  The stream's first submission
// starts the bus's clock too: the next one must not take the time since
// the last stream for a stall.
int64_t fusb_ephandle_libusb1::before_submission()
{
  int64_t now = COUNT_GAPS ? monotonic_ns() : 0;
  if (COUNT_GAPS && d_counting && d_set->in_flight.load(std::memory_order_relaxed) > 0 &&
      now >= d_fresh_until_ns) {
    catch_up();
    now = monotonic_ns();
  }
  return now;
}

// After a submission that began at `now_ns` and found `others` transfers
// of the stream in flight.
void fusb_ephandle_libusb1::submitted(int others, int64_t now_ns)
{
  // Until the host has caught up with the board, a submission that finds
  // nothing in flight belongs to the last gap.
  if (COUNT_GAPS && d_counting && others == 0 && !d_in_gap) {
    d_gaps.open(handled_place());
    d_in_gap = true;
  }
  if (d_input_p)
    d_counting = true;  // for output, once the first write is done
  // The bus serves the blocks in flight one after another; this one may
  // have been served from the moment the submission began.
  d_fresh_until_ns = std::max(d_fresh_until_ns, now_ns) + d_bus_ns_per_block;
}

// Handles the completions that have come, without waiting, unless another
// thread is handling events (and so completions) already.  libusb reaps a
// few dozen transfers per pass at most: passes go on while they reap that
// many.
void fusb_ephandle_libusb1::catch_up()
{
  if (libusb_try_lock_events(d_ctx) == 0) {
    timeval zero = {0, 0};
    while (in_flight() > 0 && libusb_event_handling_ok(d_ctx)) {
      int64_t from = coarse_ns();
      unsigned reaped = d_set->device->reaped.load(std::memory_order_relaxed);
      if (libusb_handle_events_locked(d_ctx, &zero) != 0)
        break;
      events_handled(from, reaped);
      if (d_set->device->reaped.load(std::memory_order_relaxed) - reaped < REAPED_ALL_BELOW)
        break;  // it reaped all there was
    }
    libusb_unlock_events(d_ctx);
  }
  else {
    // Another thread handles events, and so completions, right now.
    d_fresh_until_ns = monotonic_ns() + (in_flight() - 1) * d_bus_ns_per_block;
  }
}

// An event pass that began at `from_ns`, when the device's completions
// stood at `reaped_before`: unless libusb stopped reaping early, every
// transfer that had completed is counted now, and those left in flight
// cannot all complete sooner than the bus serves them.
void fusb_ephandle_libusb1::events_handled(int64_t from_ns, unsigned reaped_before)
{
  if (d_set->device->reaped.load(std::memory_order_relaxed) - reaped_before >= REAPED_ALL_BELOW)
    return;
  int left = in_flight();
  d_fresh_until_ns = from_ns + (left - 1) * d_bus_ns_per_block;
  // Nothing waited to be handled, and the board still has transfers: the
  // host has caught up with it.
  if (left > 0 && d_in_gap) {
    d_gaps.close(handled_place());
    d_in_gap = false;
  }
}

// The stream bytes the host has handled: for output those submitted, for
// input those of the blocks read and of the completed ones in stream order
// before the first still in flight.  At a gap, every block has completed.
uint64_t fusb_ephandle_libusb1::handled_place() const
{
  if (!d_input_p)
    return d_taken;
  uint64_t place = d_taken;
  for (int k = 0; k < d_count; k++) {
    const block& b = d_blocks[d_order[(d_head + k) % d_nblocks]];
    if (b.state.load(std::memory_order_acquire) == IN_FLIGHT)
      break;
    place += static_cast<uint64_t>(b.actual);
  }
  return place;
}

fusb_gap_spans fusb_ephandle_libusb1::gaps() const
{
  return d_gaps.snapshot();
}
