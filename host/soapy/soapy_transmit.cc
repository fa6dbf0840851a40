// A SoapySDR stream's transmit path: writeStream and the lent blocks of
// acquireWriteBuffer, the underruns, and the ends of bursts that
// readStreamStatus tells.
#include "soapy_stream_parts.h"

#include <SoapySDR/Errors.h>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <climits>
#include <cstring>

namespace quarn_soapy {

// Transmit: the end of a burst has reached the board.
void stream::burst_played()
{
  d_burst_unacked = false;
  {
    std::lock_guard<std::mutex> held(d_report);
    d_bursts_played++;
  }
  d_reported.notify_all();
}

int stream::write(const void* buffer, size_t num_elems, int flags, long timeout_us)
{
  clock::time_point deadline = deadline_after(timeout_us);
  const size_t elements = std::min<size_t>(num_elems, INT_MAX / ELEMENT_BYTES);
  auto attempt = [&](clock::time_point until) {
    size_t now = elements;
    const void* cs16 = buffer;
    if (d_convert) {
      // A block's worth at a time: what the board does not take now is
      // converted again next time.
      now = std::min(now, d_bounce.size() / ELEMENT_BYTES);
      d_convert(buffer, d_bounce.data(), now, 1.0);
      cs16 = d_bounce.data();
    }
    int n = 0;
    if (now > 0)
      n = d_stream->write(cs16, static_cast<int>(now * ELEMENT_BYTES), timeout_ms(until));
    int r = written(n, num_elems, flags, deadline);
    return r == SOAPY_SDR_TIMEOUT ? NOTHING : r;
  };
  if (num_elems == 0) {
    // An end of burst alone, or nothing.
    turn mine(*this, &deadline, true);
    if (int r = refused(mine, false, false))
      return r;
    return attempt(deadline);
  }
  return while_lent(deadline, false, false, attempt);
}

// After `n` bytes of a write of `num_elems` went to the library (-1: the
// stream failed): the underruns that came, and the end of a burst.
int stream::written(int n, size_t num_elems, int flags, clock::time_point deadline)
{
  // Blocks are whole elements, so the board takes whole elements.
  fusb_gap_spans g = d_stream->gaps_met();
  if (d_told < g.count) {
    for (; d_told < g.count; d_told++)
      SoapySDR_log(SOAPY_SDR_SSI, "U");
    publish(g);
  }
  tell_ended(false);
  if (n < 0)
    return failure();
  size_t taken = static_cast<size_t>(n) / ELEMENT_BYTES;
  if (taken == 0 && num_elems > 0)
    return SOAPY_SDR_TIMEOUT;
  if ((flags & SOAPY_SDR_END_BURST) && taken == num_elems) {
    if (d_stream->flush(timeout_ms(deadline))) {
      burst_played();
    }
    else if (d_stream->error() != 0) {
      // The burst was taken, so its elements are counted; a stream that
      // failed on its way out says so here and in status().
      SoapySDR::logf(SOAPY_SDR_ERROR, "quarn: the end of the burst on endpoint %d did not reach "
                     "the board: the stream failed", d_endpoint);
      return failure();
    }
    else {
      // Told once it has gone, by a later write or the deactivation.
      d_burst_unacked = true;
      SoapySDR::logf(SOAPY_SDR_WARNING, "quarn: the end of the burst on endpoint %d had not "
                     "reached the board when the timeout ran out; it goes on", d_endpoint);
    }
  }
  return static_cast<int>(taken);
}

int stream::acquire_write(size_t& handle, void** buffs, long timeout_us)
{
  clock::time_point deadline = deadline_after(timeout_us);
  return while_lent(deadline, false, true, [&](clock::time_point until) {
    void* data = nullptr;
    int index = -1;
    int n = d_stream->take_free_block(&data, &index, timeout_ms(until));
    if (n < 0)
      return failure();
    if (n == 0)
      return NOTHING;
    handle = static_cast<size_t>(index);
    lend(handle, true);
    buffs[0] = data;
    return n / static_cast<int>(ELEMENT_BYTES);
  });
}

int stream::release_write(size_t handle, size_t num_elems, int flags)
{
  // The end of a burst waits as writeStream's would, within a block's worth
  // of the bus.
  clock::time_point deadline = deadline_after(1000000);
  turn mine(*this, nullptr, false);
  if (!d_stream || d_input)
    return SOAPY_SDR_STREAM_ERROR;
  // A mistake of the caller's, not of the stream: the stream goes on.
  if (!lent(handle)) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "quarn: releaseWriteBuffer: handle %zu is not one the stream "
                   "lent; the stream goes on", handle);
    return 0;
  }
  const size_t room = static_cast<size_t>(d_block_size.load()) / ELEMENT_BYTES;
  if (num_elems > room) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "quarn: releaseWriteBuffer: %zu elements do not fit in a "
                   "buffer of %zu; buffer %zu stays lent", num_elems, room, handle);
    return 0;
  }
  lend(handle, false);
  size_t bytes = num_elems * ELEMENT_BYTES;
  bool sent = d_stream->send_block(static_cast<int>(handle), static_cast<int>(bytes));
  return written(sent ? static_cast<int>(bytes) : -1, num_elems, flags, deadline);
}

int stream::status(long timeout_us, int& flags)
{
  if (d_input)
    return SOAPY_SDR_NOT_SUPPORTED;
  std::unique_lock<std::mutex> held(d_report);
  // The underruns first, then the ends of bursts, then the failure: at
  // once the first time it is asked for, after the timeout each time after
  // that.
  if (!d_reported.wait_until(held, deadline_after(timeout_us), [this] {
        return d_published.count > d_status_told || d_bursts_played > d_bursts_told ||
               (d_published_failed && !d_status_failure_told);
      }))
    return d_published_failed ? SOAPY_SDR_STREAM_ERROR : SOAPY_SDR_TIMEOUT;
  if (d_published.count > d_status_told) {
    d_status_told++;
    return SOAPY_SDR_UNDERFLOW;
  }
  if (d_bursts_played > d_bursts_told) {
    d_bursts_told++;
    flags |= SOAPY_SDR_END_BURST;
    return 0;
  }
  d_status_failure_told = true;
  return SOAPY_SDR_STREAM_ERROR;
}

}  // namespace quarn_soapy
