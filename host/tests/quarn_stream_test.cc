// quarn_stream, the stream the tools, Python and the SoapySDR module stand
// on: reads that stop at each gap once, gaps told once with both places,
// the bytes a stopped output never sent, and the board's defaults.

#include "fusb_fixture.h"
#include "usb_emu.h"

#include <quarn/quarn_stream.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fusb_fixture;

class QuarnStream : public Fusb {
protected:
  std::unique_ptr<quarn_stream> make(bool input, int block_size = 16384, int nblocks = 16)
  {
    std::string why;
    std::unique_ptr<quarn_stream> s = quarn_stream::make(*d_dev, input, 0, block_size, nblocks, &why);
    EXPECT_NE(s, nullptr) << why;
    return s;
  }
};

// One of the three forms of read: the bytes given into `out`, or what the
// stream returned in place of bytes.
using read_form = std::function<int(quarn_stream&, std::vector<unsigned char>& out)>;

struct read_case {
  const char* name;
  read_form read;
};

void PrintTo(const read_case& c, std::ostream* os)
{
  *os << c.name;
}

int copied(quarn_stream& s, std::vector<unsigned char>& out)
{
  out.resize(10000);  // not a block: gaps fall inside what is asked for
  int n = s.read(out.data(), static_cast<int>(out.size()), 1000);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n;
}

int in_place(quarn_stream& s, std::vector<unsigned char>& out)
{
  const void* data;
  int n = s.read_in_place(&data, 40000, 1000);
  out.assign(static_cast<const unsigned char*>(data),
             static_cast<const unsigned char*>(data) + (n > 0 ? n : 0));
  return n;
}

int lent(quarn_stream& s, std::vector<unsigned char>& out)
{
  const void* data;
  int index;
  int n = s.take_block(&data, &index, 1000);
  out.assign(static_cast<const unsigned char*>(data),
             static_cast<const unsigned char*>(data) + (n > 0 ? n : 0));
  if (n > 0)
    s.give_block(index);
  return n;
}

class QuarnStreamReads : public QuarnStream, public ::testing::WithParamInterface<read_case> {};

// A reader that stalls twice: each gap is returned once, where it begins
// (every byte before it given, none after it), the gaps met are those, and
// each is told once with both places; the board's holes lie in them.
TEST_P(QuarnStreamReads, StopAtEachGapOnceAndTellItOnce)
{
  d_board->set_realtime(512 << 10, 16 << 10, 1 << 20);
  std::unique_ptr<quarn_stream> s = make(true);
  ASSERT_TRUE(s->start());
  std::vector<unsigned char> buf;
  std::vector<uint64_t> returned_at;
  uint64_t stalls = 0;
  while (s->bytes_read() < (1u << 20)) {
    if (s->bytes_read() >= (stalls + 1) * (320u << 10) && stalls < 2) {
      std::this_thread::sleep_for(milliseconds(1000));  // twice the blocks' time
      stalls++;
    }
    const uint64_t before = s->bytes_read();
    int n = GetParam().read(*s, buf);
    if (n == quarn_stream::GAP) {
      returned_at.push_back(before);
      EXPECT_EQ(s->bytes_read(), before);
      continue;
    }
    ASSERT_GT(n, 0);
    EXPECT_EQ(s->bytes_read(), before + static_cast<uint64_t>(n));
  }
  ASSERT_TRUE(s->stop());
  fusb_gap_spans met = s->gaps_met();
  ASSERT_GE(returned_at.size(), 2u) << "two stalls of twice the blocks' time";
  ASSERT_EQ(met.count, returned_at.size());
  for (size_t k = 0; k < returned_at.size(); k++) {
    const fusb_gap_span* span = met.span(k);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->start, returned_at[k]) << "gap " << k << " returned where it begins";
  }
  EXPECT_FALSE(s->at_gap());

  std::vector<quarn_stream::settled_gap> told;
  quarn_stream::settled_gap g;
  while (s->next_settled(&g, true))
    told.push_back(g);
  EXPECT_FALSE(s->next_settled(&g, true)) << "each told once";
  ASSERT_EQ(told.size(), met.count);
  for (size_t k = 0; k < told.size(); k++) {
    EXPECT_EQ(told[k].index, k);
    EXPECT_TRUE(told[k].kept);
    EXPECT_EQ(told[k].span, *met.span(k));
  }
  for (uint64_t loss : d_board->realtime().losses) {
    if (loss >= s->bytes_read())
      continue;
    bool covered = false;
    for (const fusb_gap_span& span : met.spans)
      covered = covered || (span.start <= loss && (span.open() || loss <= span.end + (16 << 10)));
    EXPECT_TRUE(covered) << "hole at " << loss;
  }
}

INSTANTIATE_TEST_SUITE_P(ThreeForms, QuarnStreamReads,
                         ::testing::Values(read_case{"copied", copied},
                                           read_case{"in_place", in_place},
                                           read_case{"lent", lent}),
                         [](const ::testing::TestParamInfo<read_case>& i) {
                           return std::string(i.param.name);
                         });

// A gap is told only once the host has caught up after it, unless the
// stream is over; a gap the reader has not met is not told at all.
TEST_F(QuarnStream, GapIsToldOnceSettledAndOnlyOnceMet)
{
  d_board->set_realtime(512 << 10, 16 << 10, 1 << 20);
  std::unique_ptr<quarn_stream> s = make(true, 4096, 1);  // one block: a gap that never ends
  ASSERT_TRUE(s->start());
  std::vector<unsigned char> buf(4096);
  quarn_stream::settled_gap g;
  int gaps = 0;
  for (int i = 0; i < 40; i++) {
    int n = s->read(buf.data(), 4096, 1000);
    gaps += n == quarn_stream::GAP;
    ASSERT_TRUE(n > 0 || n == quarn_stream::GAP) << n;
  }
  EXPECT_EQ(gaps, 1);
  EXPECT_FALSE(s->next_settled(&g, false)) << "still open";
  ASSERT_TRUE(s->next_settled(&g, true));
  EXPECT_EQ(g.index, 0u);
  EXPECT_TRUE(g.span.open());
  EXPECT_EQ(g.span.start, 4096u);
  EXPECT_FALSE(s->next_settled(&g, true));
}

// What stop() drops from a queued output is what bytes_not_sent() says:
// the bytes written less those the board took.  A flushed one sent all.
TEST_F(QuarnStream, OutputCountsWhatItNeverSent)
{
  d_board->set_realtime(256 << 10, 16 << 10, 1 << 20);
  std::vector<unsigned char> data(256 << 10, 0x5a);
  std::unique_ptr<quarn_stream> s = make(false, 4096, 64);
  ASSERT_TRUE(s->start());
  size_t at = 0;
  while (at < data.size()) {
    int w = s->write(data.data() + at, static_cast<int>(data.size() - at), 1000);
    ASSERT_GT(w, 0);
    at += static_cast<size_t>(w);
  }
  EXPECT_EQ(s->bytes_written(), data.size());
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(s->stop());
  const uint64_t taken = d_board->received().size();
  ASSERT_GT(taken, 0u);
  ASSERT_LT(taken, data.size());
  EXPECT_EQ(s->bytes_not_sent(), data.size() - taken);

  ASSERT_TRUE(s->start());
  void* block;
  int index;
  ASSERT_EQ(s->take_free_block(&block, &index, 1000), 4096);
  memset(block, 0x33, 4096);
  ASSERT_TRUE(s->send_block(index, 4096));
  EXPECT_EQ(s->bytes_written(), data.size() + 4096);
  ASSERT_TRUE(s->flush(5000));
  EXPECT_EQ(s->bytes_not_sent(), data.size() - taken) << "what stop dropped stays unsent";
  EXPECT_EQ(d_board->received().size(), taken + 4096);
}

// The board's endpoints and the defaults, and settings that cannot stream.
TEST_F(QuarnStream, MadeWithTheBoardsDefaultsOrRefused)
{
  for (bool input : {true, false}) {
    std::unique_ptr<quarn_stream> s = quarn_stream::make(*d_dev, input);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->endpoint(), input ? 6 : 2);
    EXPECT_EQ(s->block_size(), fusb_sysconfig::max_block_size());
  }
  EXPECT_EQ(quarn_stream::default_nblocks(16384), 64);
  EXPECT_EQ(quarn_stream::default_nblocks(4 << 20), 1);
  EXPECT_EQ(quarn_stream::default_nblocks(0), 1);
  std::string why;
  EXPECT_EQ(quarn_stream::make(*d_dev, true, 0, 1000, 4, &why), nullptr);
  EXPECT_EQ(why, "block size 1000 is not a multiple of 512 from 512 to 16384");
  EXPECT_EQ(quarn_stream::make(*d_dev, true, 16, 0, 0, &why), nullptr);
  EXPECT_NE(why.find("endpoint"), std::string::npos) << why;
}

}  // namespace
