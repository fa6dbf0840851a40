// What the SoapySDR stream's parts share (state and turn-taking in
// soapy_stream.cc, receive in soapy_receive.cc, transmit in
// soapy_transmit.cc): deadlines, a call's turn at the library's stream, and
// the wait of the calls that lend blocks.
#ifndef INCLUDED_QUARN_SOAPY_STREAM_PARTS_H
#define INCLUDED_QUARN_SOAPY_STREAM_PARTS_H

#include "soapy_stream.h"

#include <SoapySDR/Constants.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

namespace quarn_soapy {

inline const char* const NATIVE = SOAPY_SDR_CS16;

// The moment `timeout_us` from now; a timeout too long for the clock (from
// about 292 years) waits as long as the clock can count, and a negative
// one not at all.
inline stream::clock::time_point deadline_after(long timeout_us)
{
  using std::chrono::microseconds;
  stream::clock::time_point now = stream::clock::now();
  auto room = std::chrono::duration_cast<microseconds>(stream::clock::time_point::max() - now);
  if (timeout_us >= room.count())
    return stream::clock::time_point::max();
  return now + microseconds(std::max(timeout_us, 0L));
}

// What is left of a deadline in whole milliseconds, rounded up: a wait cut
// short would come back before the data it waits for.
inline int timeout_ms(stream::clock::time_point deadline)
{
  auto left = deadline - stream::clock::now();
  if (left <= stream::clock::duration::zero())
    return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

inline const char* direction(bool input)
{
  return input ? "receive" : "transmit";
}

// A wait in the library lasts this long at most, so that a call that holds
// the turn sees soon that a deactivate or close wants it.
inline const auto SLICE = std::chrono::milliseconds(50);

inline stream::clock::time_point slice_end(stream::clock::time_point deadline)
{
  return std::min(deadline, stream::clock::now() + SLICE);
}

// What an attempt of while_lent returns when it had nothing.
inline const int NOTHING = INT_MIN;

// A call's turn at the handle, for the span of the object.  Reads and
// writes wait for it until their deadline, and until the stream is active
// (or no longer set up, or has a failure to tell, or the stream they began
// on has ended since `epoch`); the other calls for as long as it takes, a
// deactivate or close (`stopping`) having the reads and writes that hold
// it give it up.
class stream::turn {
public:
  turn(stream& s, const clock::time_point* deadline, bool active, const uint64_t* epoch = nullptr,
       bool stopping = false)
    : d_s(s)
  {
    std::unique_lock<std::mutex> held(s.d_state);
    auto ready = [&] {
      if (s.d_busy)
        return false;
      if (!active)
        return true;
      if (s.d_failed)
        return !s.d_failure_told;
      return s.d_active || !s.d_set_up || (epoch && s.d_epoch != *epoch);
    };
    if (stopping)
      s.d_stop_wanted++;
    if (deadline)
      d_ok = s.d_changed.wait_until(held, *deadline, ready);
    else
      s.d_changed.wait(held, ready);
    if (stopping)
      s.d_stop_wanted--;
    if (d_ok)
      s.d_busy = true;
    d_failed = s.d_failed;
    d_ended = epoch && s.d_epoch != *epoch;
  }
  ~turn() { release(); }
  // Gives the turn up before the object ends.
  void release()
  {
    if (!d_ok)
      return;
    d_ok = false;
    {
      std::lock_guard<std::mutex> held(d_s.d_state);
      d_s.d_busy = false;
    }
    d_s.d_changed.notify_all();
  }
  bool ok() const { return d_ok; }
  // The stream's failure, as the wait ended: told before, when !ok().
  bool failed() const { return d_failed; }
  // The stream the call began on has been ended meanwhile.
  bool ended() const { return d_ended; }

private:
  stream& d_s;
  bool d_ok = true;
  bool d_failed = false;
  bool d_ended = false;
};

// Runs `attempt` (with its turn, for at most a slice of the time left)
// until it gives something or fails: what it returns, or
// SOAPY_SDR_TIMEOUT; it returns NOTHING when it had nothing.  While blocks are lent it waits, without the turn,
// for one to come back, which another thread may do meanwhile.
template <typename Attempt>
int stream::while_lent(clock::time_point deadline, bool input, bool native, Attempt attempt)
{
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> held(d_state);
    epoch = d_epoch;
  }
  for (;;) {
    uint64_t returned;
    bool any_lent;
    {
      turn mine(*this, &deadline, true, &epoch);
      if (int r = refused(mine, input, native))
        return r;
      int r = attempt(slice_end(deadline));
      if (r != NOTHING)
        return r;
      if (give_up(deadline))
        return SOAPY_SDR_TIMEOUT;
      std::lock_guard<std::mutex> held(d_state);
      returned = d_returned;
      any_lent = std::find(d_lent.begin(), d_lent.end(), true) != d_lent.end();
    }
    if (!any_lent)
      continue;
    std::unique_lock<std::mutex> held(d_state);
    d_changed.wait_until(held, deadline, [&] {
      return d_returned != returned || d_epoch != epoch || d_stop_wanted.load() > 0;
    });
  }
}

}  // namespace quarn_soapy

#endif
