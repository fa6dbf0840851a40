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

  // A new gap, which began at `place`; it lasts until close().
  void open(uint64_t place)
  {
    write([&](uint64_t count) {
      uint64_t n = count;
      if (n == 0)
        set(d_first, place, fusb_gap_span::OPEN);
      set(d_recent[n % fusb_gaps::RECENT], place, fusb_gap_span::OPEN);
      d_count.store(n + 1, std::memory_order_release);
    });
  }

  // The latest gap ends: the host had caught up at `place`.
  void close(uint64_t place)
  {
    write([&](uint64_t count) {
      if (count == 0)
        return;
      uint64_t n = count - 1;
      if (n == 0)
        d_first.end.store(place, std::memory_order_release);
      d_recent[n % fusb_gaps::RECENT].end.store(place, std::memory_order_release);
    });
  }

  // A consistent snapshot: the count and the spans it had at one moment.
  // The ring's oldest slot is the one the next gap overwrites, so a look
  // that a write overlapped is taken again.
  fusb_gap_spans snapshot() const
  {
    fusb_gap_spans g;
    for (;;) {
      uint64_t s = d_seq.load(std::memory_order_acquire);
      if (s & 1) {
        std::this_thread::yield();
        continue;
      }
      g.count = d_count.load(std::memory_order_acquire);
      g.spans.clear();
      if (g.count > 0) {
        g.spans.push_back(get(d_first));
        uint64_t from = g.count > fusb_gaps::RECENT ? g.count - fusb_gaps::RECENT : 1;
        for (uint64_t k = from; k < g.count; k++)
          g.spans.push_back(get(d_recent[k % fusb_gaps::RECENT]));
      }
      if (d_seq.load(std::memory_order_relaxed) == s)
        return g;
    }
  }

private:
  struct entry {
    std::atomic<uint64_t> start{0};
    std::atomic<uint64_t> end{fusb_gap_span::OPEN};
  };

  // Odd while the log is written: a reader that overlaps it looks again.
  // A reader that sees a value stored inside (release, acquire) sees the
  // odd sequence number stored before it too.
  template <typename Change>
  void write(Change change)
  {
    uint64_t s = d_seq.load(std::memory_order_relaxed);
    d_seq.store(s + 1, std::memory_order_relaxed);
    change(d_count.load(std::memory_order_relaxed));
    d_seq.store(s + 2, std::memory_order_release);
  }

  static void set(entry& e, uint64_t start, uint64_t end)
  {
    e.start.store(start, std::memory_order_release);
    e.end.store(end, std::memory_order_release);
  }

  static fusb_gap_span get(const entry& e)
  {
    return {e.start.load(std::memory_order_acquire), e.end.load(std::memory_order_acquire)};
  }

  std::atomic<uint64_t> d_seq{0};
  std::atomic<uint64_t> d_count{0};
  entry d_first;
  entry d_recent[fusb_gaps::RECENT];
};

#endif
