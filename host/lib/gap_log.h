// The overruns or underruns of one stream: noted by the thread that owns
// the stream, read by any thread at any time, with no lock.
#ifndef INCLUDED_GAP_LOG_H
#define INCLUDED_GAP_LOG_H

#include "fusb.h"

#include <atomic>
#include <cstdint>
#include <thread>

class gap_log {
public:
  // The owner's only: one writer at a time.
  void note(uint64_t place)
  {
    uint64_t s = d_seq.load(std::memory_order_relaxed);
    uint64_t n = s / 2;
    // Odd while a place is written: a reader that overlaps it looks again.
    // A reader that sees a place stored here (release, acquire) sees the
    // odd count stored before it too.
    d_seq.store(s + 1, std::memory_order_relaxed);
    if (n == 0)
      d_first.store(place, std::memory_order_release);
    d_recent[n % fusb_gaps::RECENT].store(place, std::memory_order_release);
    d_seq.store(s + 2, std::memory_order_release);
  }

  // A consistent snapshot: the count and the places it had at one moment.
  // The ring's oldest slot is the one the next note overwrites, so a look
  // that a note overlapped is taken again.
  fusb_gaps snapshot() const
  {
    fusb_gaps g;
    for (;;) {
      uint64_t s = d_seq.load(std::memory_order_acquire);
      if (s & 1) {
        std::this_thread::yield();
        continue;
      }
      g.count = s / 2;
      g.places.clear();
      if (g.count > 0) {
        g.places.push_back(d_first.load(std::memory_order_acquire));
        uint64_t from = g.count > fusb_gaps::RECENT ? g.count - fusb_gaps::RECENT : 1;
        for (uint64_t k = from; k < g.count; k++)
          g.places.push_back(d_recent[k % fusb_gaps::RECENT].load(std::memory_order_acquire));
      }
      if (d_seq.load(std::memory_order_relaxed) == s)
        return g;
    }
  }

private:
  std::atomic<uint64_t> d_seq{0};  // twice the count, plus one while noting
  std::atomic<uint64_t> d_first{0};
  std::atomic<uint64_t> d_recent[fusb_gaps::RECENT] = {};
};

#endif
