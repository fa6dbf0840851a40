// A SoapySDR stream's receive path: readStream and acquireReadBuffer take
// whole elements by one path (next_elements), which carries an element
// that two blocks split; the overflows, and bursts of receive.
#include "soapy_stream_parts.h"

#include <SoapySDR/Errors.h>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <climits>
#include <cstring>

namespace quarn_soapy {

// With a turn: how many of `elements` the burst still takes.
size_t stream::burst_room(size_t elements) const
{
  return d_bursting ? std::min(elements, d_burst_left) : elements;
}

// With a turn: `elements` have been given; the last of a burst end it.
void stream::burst_took(size_t elements, int& flags)
{
  if (!d_bursting)
    return;
  d_burst_left -= std::min(elements, d_burst_left);
  if (d_burst_left > 0)
    return;
  if (d_burst_flag)
    flags |= SOAPY_SDR_END_BURST;
  d_bursting = false;
  d_burst_over = true;
  end_burst_if_done();
}

// With a turn: once its burst is over and no block of it is lent, the
// board's stream stops, as the board stops after the elements asked for.
void stream::end_burst_if_done()
{
  if (d_burst_over && d_stream && std::find(d_lent.begin(), d_lent.end(), true) == d_lent.end()) {
    d_stream->stop();
    drop_cursor();
  }
}

// A read after its burst, with `mine` given up: nothing more comes until
// another activation, so it waits its timeout (or until the stream ends).
int stream::after_burst(clock::time_point deadline, uint64_t epoch)
{
  std::unique_lock<std::mutex> held(d_state);
  // Another activation ends the stream of the burst first.
  d_changed.wait_until(held, deadline, [&] {
    return d_epoch != epoch || d_stop_wanted.load() > 0;
  });
  return SOAPY_SDR_TIMEOUT;
}

// With a turn: the next whole elements of the stream, at most `max`, where
// they lie, for reads and acquires alike.  *at points into the block the
// receive path holds (*index names it), or at d_joined (*index -1) for an
// element that two blocks split, whole once the second block came.  The
// elements given count as used; the block goes back to the board at the
// next call or settle_cursor(), once the caller has them.  0 when nothing
// came within `until`, quarn_stream::GAP at a gap, -1 once the stream failed.
int stream::next_elements(size_t max, clock::time_point until, const unsigned char** at,
                          int* index)
{
  for (;;) {
    settle_cursor();
    if (d_cursor < 0) {
      const void* data = nullptr;
      int i = -1;
      int n = d_stream->take_block(&data, &i, timeout_ms(until));
      if (n <= 0)
        return n;
      d_cursor = i;
      d_cursor_data = static_cast<const unsigned char*>(data);
      d_cursor_at = 0;
      d_cursor_end = static_cast<size_t>(n);
      if (d_carry_bytes > 0) {
        size_t need = std::min(ELEMENT_BYTES - d_carry_bytes, d_cursor_end);
        memcpy(d_carry + d_carry_bytes, d_cursor_data, need);
        d_carry_bytes += need;
        d_cursor_at = need;
        if (d_carry_bytes < ELEMENT_BYTES)
          continue;  // a block shorter than the rest of the element
        memcpy(d_joined, d_carry, ELEMENT_BYTES);
        d_carry_bytes = 0;
        *at = d_joined;
        *index = -1;
        return 1;
      }
    }
    size_t n = std::min((d_cursor_end - d_cursor_at) / ELEMENT_BYTES, max);
    if (n == 0)
      continue;  // only part of an element left, which settle_cursor keeps
    *at = d_cursor_data + d_cursor_at;
    *index = d_cursor;
    d_cursor_at += n * ELEMENT_BYTES;
    return static_cast<int>(std::min<size_t>(n, INT_MAX));
  }
}

// With a turn: a block whose whole elements are used goes back to the
// board, the part of an element at its end kept for the next block.
void stream::settle_cursor()
{
  if (d_cursor < 0 || d_cursor_end - d_cursor_at >= ELEMENT_BYTES)
    return;
  keep_rest_of_cursor();
  d_stream->give_block(d_cursor);
  d_cursor = -1;
}

// With a turn: the part of an element at the end of the receive path's
// block joins what the carry holds (nothing, or the start of an element
// that a block of fewer bytes than its rest did not complete).
void stream::keep_rest_of_cursor()
{
  size_t rest = d_cursor_end - d_cursor_at;
  memcpy(d_carry + d_carry_bytes, d_cursor_data + d_cursor_at, rest);
  d_carry_bytes += rest;
  d_cursor_at = d_cursor_end;
}

// With a turn: every element before a gap has been given, and the gap is
// next.
bool stream::receive_at_gap() const
{
  return d_cursor < 0 && (d_gap_due || d_stream->at_gap());
}

// The library has taken the receive path's block back (a stop), or it has
// gone to a direct reader.
void stream::drop_cursor()
{
  d_cursor = -1;
}

// The next gap, told to a reader who has had the elements before it.
int stream::overflow()
{
  // Part of an element before a gap is never paired with bytes after it:
  // the stream's elements begin afresh there.
  d_carry_bytes = 0;
  d_told++;
  SoapySDR_log(SOAPY_SDR_SSI, "O");
  publish(d_stream->gaps_met());
  return SOAPY_SDR_OVERFLOW;
}

int stream::read(void* buffer, size_t num_elems, long timeout_us, int& flags)
{
  clock::time_point deadline = deadline_after(timeout_us);
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> held(d_state);
    epoch = d_epoch;
  }
  turn mine(*this, &deadline, true, &epoch);
  if (int r = refused(mine, true, false))
    return r;
  const bool after_elements = d_gave_elements;
  d_gave_elements = false;
  if (num_elems == 0)
    return 0;
  if (d_burst_over) {
    mine.release();
    return after_burst(deadline, epoch);
  }
  unsigned char* out = static_cast<unsigned char*>(buffer);
  const size_t want = burst_room(std::min<size_t>(num_elems, INT_MAX));
  size_t given = 0;
  // The elements before a gap come first, then the overflow.  What has
  // settled is told while the read has nothing yet, not for every block.
  while (given < want) {
    if (given == 0)
      tell_ended(false);
    if (given == 0 && receive_at_gap()) {
      // SoapyRemote's server reads again at once with no timeout after
      // each read that gave elements, and sends an error of that second
      // read in place of them: the overflow waits for the next call.
      if (timeout_us == 0 && after_elements)
        return SOAPY_SDR_TIMEOUT;
      if (d_gap_due) {
        d_gap_due = false;
        return overflow();
      }
    }
    // Once it has elements, a read takes only what has come.
    const unsigned char* at = nullptr;
    int index;
    int n = next_elements(want - given, given ? clock::now() : slice_end(deadline), &at, &index);
    if (n == quarn_stream::GAP) {
      if (given == 0)
        return overflow();
      d_gap_due = true;
      break;
    }
    if (n < 0) {
      if (given == 0)
        return failure();
      break;
    }
    if (n == 0) {
      if (given > 0)
        break;
      if (!receive_at_gap() && give_up(deadline))
        return SOAPY_SDR_TIMEOUT;
      continue;
    }
    unsigned char* to = out + given * d_element_size;
    if (d_convert)
      d_convert(at, to, static_cast<size_t>(n), 1.0);
    else
      memcpy(to, at, static_cast<size_t>(n) * ELEMENT_BYTES);
    given += static_cast<size_t>(n);
  }
  settle_cursor();
  d_gave_elements = true;
  burst_took(given, flags);
  return static_cast<int>(given);
}

int stream::acquire_read(size_t& handle, const void** buffs, long timeout_us, int& flags)
{
  clock::time_point deadline = deadline_after(timeout_us);
  return while_lent(deadline, true, true, [&](clock::time_point until) {
    if (d_burst_over)
      return NOTHING;  // nothing more until another activation
    // The blocks before a gap first, then the overflow.
    tell_ended(false);
    if (d_cursor < 0 && d_gap_due) {
      d_gap_due = false;
      return overflow();
    }
    const unsigned char* at = nullptr;
    int index = -1;
    int n = next_elements(SIZE_MAX, until, &at, &index);
    // An element that two blocks split cannot be lent in place: a direct
    // reader goes on after it.
    while (n > 0 && index < 0)
      n = next_elements(SIZE_MAX, until, &at, &index);
    if (n == quarn_stream::GAP)
      return overflow();
    if (n < 0)
      return failure();
    if (n == 0)
      return NOTHING;
    // The rest of the block, whole elements and all, is the caller's now:
    // keep the part of an element at its end before it can come back.
    keep_rest_of_cursor();
    drop_cursor();
    handle = static_cast<size_t>(index);
    lend(handle, true);
    buffs[0] = at;
    size_t elements = burst_room(static_cast<size_t>(n));
    burst_took(elements, flags);
    return static_cast<int>(elements);
  });
}

void stream::release_read(size_t handle)
{
  turn mine(*this, nullptr, false);
  if (!d_stream || !d_input)
    return;
  if (!lent(handle)) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "quarn: releaseReadBuffer: handle %zu is not one the stream "
                   "lent; the stream goes on", handle);
    return;
  }
  lend(handle, false);
  d_stream->give_block(static_cast<int>(handle));
  end_burst_if_done();
}

}  // namespace quarn_soapy
