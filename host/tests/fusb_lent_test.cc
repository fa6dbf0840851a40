// Blocks lent by name (fusb_sysconfig::take_block, take_free_block): as
// many at once as the rules allow, back in any order, and none lost or
// stuck when the caller holds them all.

#include "boards_on_one_context.h"

#include <quarn/fusb.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quarn_test;

const int IN_EP = 6, OUT_EP = 2, BLOCK = 4096, NBLOCKS = 8;

class LentBlocks : public boards_on_one_context {};

// Half the blocks at most; given back out of order, the stream goes on in
// order; stop takes back what is still lent (its bytes were the caller's
// until then), and a new start goes on after them.
TEST_F(LentBlocks, InputLendsHalfTheBlocksAndGoesOnInOrder)
{
  open_boards(1);
  std::unique_ptr<fusb_ephandle> ep = started(0, IN_EP, true, BLOCK, NBLOCKS);
  stream_checker chk(stream_kind::sequence32);
  for (int round = 0; round < 3; round++) {
    std::vector<int> lent;
    for (int k = 0; k < NBLOCKS / 2; k++) {
      const void* data = nullptr;
      int index = -1;
      int n = fusb_sysconfig::take_block(ep.get(), &data, &index, 1000);
      ASSERT_EQ(n, BLOCK);
      ASSERT_EQ(data, fusb_sysconfig::block_buffer(ep.get(), index));
      ASSERT_TRUE(chk.check(static_cast<const unsigned char*>(data), static_cast<size_t>(n)));
      lent.push_back(index);
    }
    const void* data = nullptr;
    int index = -1;
    EXPECT_EQ(fusb_sysconfig::take_block(ep.get(), &data, &index, 1000), 0) << "half are lent";
    // The newest first.
    for (auto it = lent.rbegin(); it != lent.rend(); ++it)
      fusb_sysconfig::give_block(ep.get(), *it);
    std::vector<unsigned char> buf(3 * BLOCK);
    int got = ep->read(buf.data(), static_cast<int>(buf.size()));
    ASSERT_GT(got, 0);
    ASSERT_TRUE(chk.check(buf.data(), static_cast<size_t>(got)));
  }
  const void* data = nullptr;
  int index = -1;
  ASSERT_EQ(fusb_sysconfig::take_block(ep.get(), &data, &index, 1000), BLOCK);
  ASSERT_TRUE(chk.check(static_cast<const unsigned char*>(data), BLOCK));
  ASSERT_TRUE(ep->stop());
  ASSERT_TRUE(ep->start());
  std::vector<unsigned char> buf(1 << 16);
  int got = ep->read(buf.data(), static_cast<int>(buf.size()));
  ASSERT_GT(got, 0);
  // The lent block's bytes were given; the stream goes on after them.
  EXPECT_TRUE(chk.check(buf.data(), static_cast<size_t>(got)));
}

// With every block lent, neither take_free_block nor write waits for one
// that cannot come back; sent in another order than taken, they reach the
// board in the order sent, behind what write queued.
TEST_F(LentBlocks, OutputWithEveryBlockLentDoesNotWaitAndSendsInOrder)
{
  open_boards(1);
  std::unique_ptr<fusb_ephandle> ep = started(0, OUT_EP, false, BLOCK, NBLOCKS);
  std::string queued(100, 'q');
  ASSERT_EQ(ep->write(queued.data(), static_cast<int>(queued.size())), 100);
  std::vector<int> lent;
  std::vector<void*> at;
  for (int k = 0; k < NBLOCKS; k++) {
    void* data = nullptr;
    int index = -1;
    ASSERT_EQ(fusb_sysconfig::take_free_block(ep.get(), &data, &index, 1000), BLOCK);
    lent.push_back(index);
    at.push_back(data);
  }
  void* data = nullptr;
  int index = -1;
  EXPECT_EQ(fusb_sysconfig::take_free_block(ep.get(), &data, &index, 1000), 0);
  EXPECT_EQ(ep->write("x", 1), 0) << "no block can come free";
  std::string want = queued;
  for (int k = NBLOCKS - 1; k >= 0; k--) {
    std::string part(static_cast<size_t>(k + 1) * 100, static_cast<char>('a' + k));
    memcpy(at[static_cast<size_t>(k)], part.data(), part.size());
    ASSERT_TRUE(fusb_sysconfig::send_block(ep.get(), lent[static_cast<size_t>(k)],
                                           static_cast<int>(part.size())));
    want += part;
  }
  EXPECT_FALSE(fusb_sysconfig::send_block(ep.get(), lent[0], 10)) << "no longer lent";
  ASSERT_TRUE(fusb_sysconfig::wait_for_completion(ep.get(), 2000));
  EXPECT_EQ(d_boards[0]->received(), want);
}

}  // namespace
