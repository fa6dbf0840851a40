// The places of a stream's gaps as another thread sees them while the
// stream goes on noting new ones.

#include "gap_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Gap k is placed at byte k * STEP, so every snapshot can be checked whole.
const uint64_t STEP = 512;

// "" when `g` is what the log held after some number of notes, else what is
// wrong with it.
std::string inconsistency(const fusb_gaps& g)
{
  const uint64_t recent = fusb_gaps::RECENT;
  uint64_t kept = g.count == 0 ? 0 : 1 + std::min(g.count - 1, recent);
  if (g.places.size() != kept)
    return "count " + std::to_string(g.count) + " with " + std::to_string(g.places.size()) +
           " places";
  if (kept == 0)
    return "";
  if (g.places[0] != 0)
    return "the first place is " + std::to_string(g.places[0]);
  uint64_t from = g.count - (kept - 1);
  for (size_t i = 1; i < kept; i++)
    if (g.places[i] != (from + i - 1) * STEP)
      return "count " + std::to_string(g.count) + ": places[" + std::to_string(i) + "] is " +
             std::to_string(g.places[i]) + ", not " + std::to_string((from + i - 1) * STEP);
  return "";
}

TEST(GapLog, SnapshotsFromAnotherThreadAreConsistent)
{
  gap_log log;
  EXPECT_EQ(inconsistency(log.snapshot()), "");
  EXPECT_EQ(log.snapshot().count, 0u);

  // The writer notes for as long as the reader looks.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> noted{0};
  std::thread writer([&] {
    uint64_t k = 0;
    for (; !stop.load(std::memory_order_relaxed); k++) {
      log.note(k * STEP);
      // A stream notes a gap at most once a submission, a few microseconds
      // apart; a log noted without a pause would keep every look retrying.
      auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
      while (std::chrono::steady_clock::now() < next) {
      }
    }
    noted = k;
  });
  // The looks that count are those made once the ring has wrapped.
  const int LOOKS = 300000;
  uint64_t last_count = 0;
  std::string bad;
  int looks = 0;
  while (looks < LOOKS && bad.empty()) {
    fusb_gaps g = log.snapshot();
    bad = inconsistency(g);
    if (bad.empty() && g.count < last_count)
      bad = "the count went back from " + std::to_string(last_count);
    last_count = g.count;
    looks += g.count > static_cast<uint64_t>(fusb_gaps::RECENT);
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, "") << "at look " << looks;
  fusb_gaps g = log.snapshot();
  EXPECT_EQ(g.count, noted.load());
  EXPECT_EQ(inconsistency(g), "");
}

// The gaps a reader or writer has reached: a gap at or past the end of what
// it has had is left out, and gaps whose places were not kept are counted
// only where every one of them must lie before the end.
TEST(FusbGaps, BeforeLeavesOutWhatLiesAtOrPastTheEnd)
{
  fusb_gaps three;
  three.count = 3;
  three.places = {100, 200, 300};
  fusb_gaps many;  // 20 gaps: 0 at 10, 1..3 not kept, 4..19 at 400, 500, ...
  many.count = 20;
  many.places = {10};
  for (uint64_t k = 4; k < 20; k++)
    many.places.push_back(k * 100);

  struct row {
    const fusb_gaps* g;
    uint64_t end;
    uint64_t count;
    std::vector<uint64_t> places;
  } rows[] = {
      {&three, 0, 0, {}},
      {&three, 100, 0, {}},
      {&three, 101, 1, {100}},
      {&three, 300, 2, {100, 200}},
      {&three, UINT64_MAX, 3, {100, 200, 300}},
      {&many, 11, 1, {10}},
      {&many, 400, 1, {10}},  // gaps 1..3 lie somewhere in 10..400
      {&many, 401, 5, {10, 400}},
      {&many, 2000, 20, many.places},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("count " + std::to_string(r.g->count) + ", end " + std::to_string(r.end));
    fusb_gaps b = r.g->before(r.end);
    EXPECT_EQ(b.count, r.count);
    EXPECT_EQ(b.places, r.places);
  }
  EXPECT_EQ(fusb_gaps().before(UINT64_MAX).count, 0u);
}

}  // namespace
