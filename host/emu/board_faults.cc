/*
 * Applies a board's scripted faults to one transfer at a time. OUT faults count submissions, while
 * IN faults wait at a byte position that is compared with stream_pos, which advances as data is
 * produced, lost or handed over on a cancel. A position that fires becomes NEVER, so it acts once.
 */
#include "board_faults.h"

#include <algorithm>
#include <cerrno>

namespace quarn_test {

namespace {

const uint64_t NEVER = UINT64_MAX;

}  // namespace

bool reached(uint64_t& at, uint64_t pos)
{
  if (at == NEVER || pos < at)
    return false;
  at = NEVER;
  return true;
}

void apply_out_fault(shared_board& b, transfer& u)
{
  usb_fault& f = b.bulk_out;
  if (f.times == 0)
    return;
  if (f.after > 0) {
    f.after--;
    return;
  }
  u.held = f.never_complete;
  u.status = f.urb_status;
  // A negative count never runs down, so that fault stays; reaching zero clears the whole entry.
  if (f.times > 0 && --f.times == 0)
    f = usb_fault();
}

void stream_events(shared_board& b, transfer& u, int64_t now)
{
  // With both due, the pause goes first and the unplug waits for the next call.
  if (reached(b.faults.pause_at, b.stream_pos))
    u.ready_at = now + std::chrono::duration_cast<std::chrono::nanoseconds>(b.faults.pause_for).count();
  else if (reached(b.faults.vanish_at, b.stream_pos))
    b.gone = true;
}

void produce_on_demand(shared_board& b, transfer& u, int* status, int* actual)
{
  stream_faults& f = b.faults;
  const uint64_t end = b.stream_pos + static_cast<uint64_t>(u.length);

  // A stalled endpoint sends nothing until the host clears the halt.
  if (b.stalled) {
    *status = -EPIPE;
    *actual = 0;
    return;
  }
  if (reached(f.lose_block_at, b.stream_pos))
    b.stream_pos = end;
  size_t n = static_cast<size_t>(u.length);
  *status = 0;
  if (f.short_packet_at >= b.stream_pos && f.short_packet_at < b.stream_pos + n) {
    n = static_cast<size_t>(f.short_packet_at - b.stream_pos);
    f.short_packet_at = NEVER;
  }
  // A stall or an error in this transfer ends it there, with what came
  // before; the stall stays.
  for (uint64_t* at : {&f.stall_at, &f.error_at}) {
    // A stall has already shortened n here, so an earlier error wins and clears it, while a later
    // one stays armed.
    if (*at >= b.stream_pos && *at < b.stream_pos + n) {
      n = static_cast<size_t>(*at - b.stream_pos);
      *status = at == &f.stall_at ? -EPIPE : -EPROTO;
      b.stalled = at == &f.stall_at;
      *at = NEVER;
    }
  }
  size_t done = 0;
  while (done < n && u.buf) {
    size_t m = std::min(PACKET, n - done);
    // Tested at packet starts: from byte 0, a loss at 1000 fires at 1024, and the third packet
    // carries bytes 1536 to 2047.
    if (reached(f.lose_packet_at, b.stream_pos))
      b.stream_pos += PACKET;  // that packet never reaches the host
    fill_stream(b, b.stream_pos, u.buf + done, m);
    b.stream_pos += m;
    done += m;
  }
  *actual = static_cast<int>(done);
}

void partial_on_discard(shared_board& b, transfer& u)
{
  fill_stream(b, b.stream_pos, u.buf, PACKET);
  b.stream_pos += PACKET;
  u.filled = static_cast<int>(PACKET);
}

}  // namespace quarn_test
