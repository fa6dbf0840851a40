// The places of a stream's gaps as another thread sees them while the
// stream goes on noting new ones.

#include "gap_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Gap k begins at byte k * STEP and ends half a step later, so every
// snapshot can be checked whole.
const uint64_t STEP = 512;

// "" when `g` is what the log held at some moment of the writer's, else
// what is wrong with it: only the last gap may be open.
std::string inconsistency(const fusb_gap_spans& g)
{
  const uint64_t recent = fusb_gaps::RECENT;
  uint64_t kept = g.count == 0 ? 0 : 1 + std::min(g.count - 1, recent);
  std::string at = "count " + std::to_string(g.count) + ": ";
  if (g.spans.size() != kept)
    return at + std::to_string(g.spans.size()) + " spans";
  uint64_t from = g.count - (kept - 1);
  for (size_t i = 0; i < kept; i++) {
    uint64_t k = i == 0 ? 0 : from + i - 1;
    const fusb_gap_span& s = g.spans[i];
    if (g.span(k) != &s)
      return at + "gap " + std::to_string(k) + " is not spans[" + std::to_string(i) + "]";
    if (s.start != k * STEP)
      return at + "gap " + std::to_string(k) + " begins at " + std::to_string(s.start);
    bool last = k == g.count - 1;
    if (s.end != k * STEP + STEP / 2 && !(last && s.open()))
      return at + "gap " + std::to_string(k) + " ends at " + std::to_string(s.end);
  }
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
      log.open(k * STEP);
      log.close(k * STEP + STEP / 2);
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
    fusb_gap_spans g = log.snapshot();
    bad = inconsistency(g);
    if (bad.empty() && g.count < last_count)
      bad = "the count went back from " + std::to_string(last_count);
    last_count = g.count;
    looks += g.count > static_cast<uint64_t>(fusb_gaps::RECENT);
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, "") << "at look " << looks;
  fusb_gap_spans g = log.snapshot();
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
  // The same gaps with their spans: each ends 50 bytes on, the last open.
  auto with_ends = [](const fusb_gaps& g) {
    fusb_gap_spans s;
    s.count = g.count;
    for (uint64_t p : g.places)
      s.spans.push_back({p, p + 50});
    s.spans.back().end = fusb_gap_span::OPEN;
    return s;
  };
  for (const row& r : rows) {
    SCOPED_TRACE("count " + std::to_string(r.g->count) + ", end " + std::to_string(r.end));
    fusb_gaps b = r.g->before(r.end);
    EXPECT_EQ(b.count, r.count);
    EXPECT_EQ(b.places, r.places);
    fusb_gap_spans all = with_ends(*r.g), s = all.before(r.end);
    EXPECT_EQ(s.count, r.count);
    EXPECT_EQ(s.starts().places, r.places);
    EXPECT_TRUE(std::equal(s.spans.begin(), s.spans.end(), all.spans.begin()))
        << "each keeps its end, open or not";
  }
  EXPECT_EQ(fusb_gaps().before(UINT64_MAX).count, 0u);
  EXPECT_EQ(fusb_gap_spans().span(0), nullptr);

  // Gap k's span where it was kept; none for those between the first and
  // the most recent, or past the count.
  fusb_gap_spans s = with_ends(many);
  EXPECT_EQ(s.span(0)->start, 10u);
  EXPECT_EQ(s.span(0)->end, 60u);
  EXPECT_EQ(s.span(2), nullptr);
  EXPECT_EQ(s.span(4)->start, 400u);
  EXPECT_TRUE(s.span(19)->open());
  EXPECT_EQ(s.span(20), nullptr);

  // The first n gaps, as a reader told of n has them.
  const struct {
    uint64_t n, count;
    std::vector<uint64_t> starts;
  } firsts[] = {{0, 0, {}}, {1, 1, {10}}, {4, 4, {10}}, {6, 6, {10, 400, 500}}, {99, 20, many.places}};
  for (const auto& f : firsts) {
    SCOPED_TRACE("first " + std::to_string(f.n));
    fusb_gap_spans first = s.first(f.n);
    EXPECT_EQ(first.count, f.count);
    EXPECT_EQ(first.starts().places, f.starts);
  }
  EXPECT_EQ(with_ends(three).first(2).starts().places, (std::vector<uint64_t>{100, 200}));
}

}  // namespace
