// Where a stream's host fell behind its board, and where it caught up: the
// gap accounting of the libusb back end, apart from the transfers it
// watches.  A board in real time loses data (input) or runs dry (output)
// only while none of the stream's transfers is pending in the kernel, and
// such a moment always ends with a submission: the meter judges every
// submission once libusb has it, and counts a gap unless it knows that an
// earlier transfer was still pending then.  It knows that from
// - the bus: the transfers pending at a moment it looked cannot all have
//   completed sooner than the bus carries their bytes (a bound it keeps),
//   or, when the bound has run out,
// - a look after the submission: the context's device descriptors show no
//   completion waiting to be reaped (usbfs makes a descriptor writable
//   while one waits), and more of the stream's transfers have not been
//   handed back than could be halfway through being handed back.  libusb
//   hands back one transfer at a time, calling its callback before it
//   reaps the next, and only the thread that holds the events lock does:
//   with that lock held here, none is halfway; else one may be.
// When neither tells yet (another thread is handing completions over), the
// submission waits to be judged at the next look, and in any case before
// the data behind it is given out; what is never known counts as a gap.
// Transfers of one stream complete in the order they were submitted.
#ifndef INCLUDED_FUSB_GAP_METER_H
#define INCLUDED_FUSB_GAP_METER_H

#include "fusb_libusb1_clock.h"
#include "gap_log.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

class fusb_gap_meter {
public:
  // For a stream on `ctx` whose transfers not yet handed back `in_flight`
  // counts (at most `nblocks`), on a bus of `bus_rate` bytes a second.
  // Its debug messages name the endpoint `address`.
  fusb_gap_meter(libusb_context* ctx, const std::atomic<int>& in_flight, int64_t bus_rate,
                 int nblocks, unsigned char address);

  // A stream starts: nothing is judged until count(true), and the last
  // stream's bus time says nothing of this one's.
  void start();
  // From now on submissions are judged: input after its first submission,
  // output after its first write.
  void count() { d_counting = true; }
  bool counting() const { return d_counting; }

  // Before a submission: the moment it begins, or earlier.  The coarse
  // clock, up to a tick behind, does where the bound runs further ahead of
  // it (a stream in full flow): the bound then holds whatever the moment.
  // Not at a start or after a pause, where the bound is taken from this
  // moment: a tick is many transfers of a fast bus, and an emulated board on
  // demand that completes the first before the second is submitted would
  // show a gap.
  int64_t begin() const
  {
    using namespace fusb_libusb1_detail;
    const int64_t coarse = coarse_ns();
    return d_bound_ns - coarse > COARSE_TICK_NS ? coarse : monotonic_ns();
  }

  // After libusb took a transfer of `length` bytes, whose submission began
  // at `begun`.  `place()` gives the stream bytes the host has handled
  // (where a gap would begin); it is asked only when the bus cannot tell.
  template <typename Place>
  void submitted(int64_t begun, int length, Place place);

  // After a round of event handling by this thread: with the events lock
  // still held (`locked`), or after waiting for another thread's.
  template <typename Place>
  void events_handled(bool locked, Place place)
  {
    if (d_counting && (!d_unjudged.empty() || d_in_gap))
      look(locked, 0, true, place);
  }

  // Before the owner gives out bytes of a transfer that has been handed
  // back, from stream byte `given` on: the submissions before it are judged
  // by then (what is not known of them now never will be).  A gap found
  // from now on begins no earlier than `given`: every byte before it came
  // from transfers submitted before any still unjudged, whose data is not
  // yet given out.  True when a gap begins now: the reader stops before its
  // bytes.
  bool handed_back(uint64_t given)
  {
    d_given = given;
    if (d_unjudged.empty())
      return false;
    const bool was_in_gap = d_in_gap;
    judge(false, d_in_flight.load(std::memory_order_acquire), 1);
    return d_in_gap && !was_in_gap;
  }

  // The stream stops, or output ends on purpose: what can still be known
  // is looked at, the rest counts as gaps, and nothing more is judged.
  template <typename Place>
  void finish(Place place);

  // Overruns or underruns so far, with their spans; any thread may ask.
  fusb_gap_spans spans() const { return d_log.snapshot(); }

private:
  struct unjudged {
    uint64_t seq;    // the submission, counted from the stream's start
    uint64_t place;  // where its gap would begin
  };
  static constexpr uint64_t UNPLACED = UINT64_MAX;

  // 1: a completion waits to be reaped on one of the context's devices; 0:
  // none does; -1: cannot tell.
  int completions_waiting() const;
  // Looks at what is pending; with the events lock (`locked`, or taken here
  // if it is free), hands completions over (`passes` rounds at most) until
  // none waits.  After event handling (`after_events`), transfers still
  // pending mean the host has caught up; a look after a submission sees
  // that submission pending, which says nothing of it.
  template <typename Place>
  void look(bool locked, int passes, bool after_events, Place place);
  // The submissions not yet judged, against `left` transfers not handed
  // back, `halfway` of which may be halfway through it, and whether no
  // completion waited (`none_waiting`) just before `left` was read.
  void judge(bool none_waiting, int left, int halfway);
  // No completion waited at `at`, and `pending` transfers were pending;
  // with `caught_up`, the host has caught up with the board.
  template <typename Place>
  void pending_at(int64_t at, int pending, bool caught_up, Place place);
  void gap(uint64_t place, const char* why);
  void caught_up(uint64_t place);
  // The bytes of the last `n` submissions.
  uint64_t last_bytes(int n) const;
  int64_t bus_ns(uint64_t bytes) const { return static_cast<int64_t>(bytes) * 1000000000 / d_bus_rate; }

  libusb_context* const d_ctx;
  const std::atomic<int>& d_in_flight;
  const int64_t d_bus_rate;
  unsigned char d_address;
  uint64_t d_given = 0;  // input: the stream bytes the owner has begun to give out
  bool d_counting = false;
  bool d_in_gap = false;  // since the last gap the host has not caught up with the board
  // The last transfer pending cannot complete before this (monotonic ns).
  int64_t d_bound_ns = 0;
  uint64_t d_submitted = 0;    // submissions since the stream started
  std::vector<uint64_t> d_sums;  // bytes submitted up to each, by sequence mod nblocks
  std::vector<unjudged> d_unjudged;  // in submission order
  gap_log d_log;
};

// The bus moves a microframe's worth (high speed) or a bus interval's
// (SuperSpeed) ahead of its average rate at most.
namespace fusb_libusb1_detail {
inline constexpr int64_t BURST_NS = 125000;
}

template <typename Place>
void fusb_gap_meter::submitted(int64_t begun, int length, Place place)
{
  using namespace fusb_libusb1_detail;
  // Read once libusb has the transfer: the kernel took it no later.
  const int64_t now = monotonic_ns();
  const bool pending_then = now < d_bound_ns;
  const int64_t own = bus_ns(static_cast<uint64_t>(length));
  d_bound_ns = std::max(d_bound_ns + own, begun + own - BURST_NS);
  const uint64_t seq = d_submitted++;
  d_sums[seq % d_sums.size()] =
      (seq ? d_sums[(seq - 1) % d_sums.size()] : 0) + static_cast<uint64_t>(length);
  // While the host is behind, a submission with nothing pending belongs to
  // the gap it is in: there is nothing to learn from it.
  if (!d_counting || pending_then || d_in_gap)
    return;
  d_unjudged.push_back({seq, UNPLACED});
  look(false, 2, false, place);
}

template <typename Place>
void fusb_gap_meter::look(bool locked, int passes, bool after_events, Place place)
{
  using namespace fusb_libusb1_detail;
  bool took = false;
  if (!locked && libusb_try_lock_events(d_ctx) == 0)
    locked = took = true;
  int64_t at;
  int waiting, left;
  for (int round = 0;; round++) {
    at = monotonic_ns();  // no later than the look
    waiting = completions_waiting();
    left = d_in_flight.load(std::memory_order_acquire);
    if (waiting == 0 || !locked || round >= passes || !libusb_event_handling_ok(d_ctx))
      break;
    timeval zero = {0, 0};
    if (libusb_handle_events_locked(d_ctx, &zero) != 0)
      break;
  }
  // A submission's gap begins where the host has handled the stream: known
  // best once the completions before it are handed over.
  if (!d_unjudged.empty() && d_unjudged.back().place == UNPLACED)
    d_unjudged.back().place = place();
  const int halfway = locked ? 0 : 1;
  judge(waiting == 0, left, halfway);
  // Caught up only where every transfer that completed has been handed
  // back: then the host has handled the stream past any submission of the
  // gap that it did not judge.
  if (waiting == 0)
    pending_at(at, left - halfway, after_events && halfway == 0, place);
  if (took)
    libusb_unlock_events(d_ctx);
}

inline void fusb_gap_meter::judge(bool none_waiting, int left, int halfway)
{
  size_t done = 0;
  for (; done < d_unjudged.size(); done++) {
    const unjudged& u = d_unjudged[done];
    // Earlier transfers not handed back: they complete in order.
    const int64_t earlier = left - static_cast<int64_t>(d_submitted - u.seq);
    if (none_waiting && earlier > halfway) {
      // One of them was pending at this look, and so at the submission;
      // later submissions have more before them.
      done = d_unjudged.size();
      break;
    }
    if (earlier > 0)
      break;
    // The later ones belong to this gap.
    gap(std::max(u.place, d_given), "a submission found no earlier transfer of the stream pending");
    done = d_unjudged.size();
    break;
  }
  d_unjudged.erase(d_unjudged.begin(), d_unjudged.begin() + static_cast<std::ptrdiff_t>(done));
}

template <typename Place>
void fusb_gap_meter::pending_at(int64_t at, int pending, bool caught_up, Place place)
{
  using namespace fusb_libusb1_detail;
  if (pending < 1)
    return;
  d_bound_ns = std::max(d_bound_ns, at + bus_ns(last_bytes(pending - 1)) - BURST_NS);
  // The board has a transfer to fill, or to take from, and every earlier
  // moment without one is counted: the host has caught up with it.
  if (caught_up && d_in_gap && d_unjudged.empty())
    this->caught_up(place());
}

template <typename Place>
void fusb_gap_meter::finish(Place place)
{
  if (d_counting && !d_unjudged.empty())
    look(false, 2, false, place);
  for (const unjudged& u : d_unjudged)
    gap(std::max(u.place, d_given),
        "a submission could not be judged before the stream stopped or its output ended");
  d_unjudged.clear();
  d_counting = false;
}

#endif
