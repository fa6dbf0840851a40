// The blocks of one stream by where they are: in stream order (submitted,
// or holding data the caller has not had yet), or free.  Indexes into the
// stream's blocks; what a block holds is the back end's.
#ifndef INCLUDED_FUSB_BLOCK_RING_H
#define INCLUDED_FUSB_BLOCK_RING_H

#include <cassert>
#include <vector>

class fusb_block_ring {
public:
  // Every block free at first, the lowest index taken first.
  explicit fusb_block_ring(int nblocks) : d_order(static_cast<size_t>(nblocks))
  {
    d_free.reserve(static_cast<size_t>(nblocks));
    for (int i = nblocks - 1; i >= 0; i--)
      d_free.push_back(i);
  }

  // In stream order.
  int count() const { return d_count; }
  int head() const { return at(0); }
  // The `k`-th from the head.
  int at(int k) const { return d_order[(d_head + k) % d_order.size()]; }
  // Behind the others.
  void push(int i)
  {
    assert(d_count < static_cast<int>(d_order.size()));
    d_order[(d_head + d_count) % d_order.size()] = i;
    d_count++;
  }
  // The head leaves the order.
  int pop()
  {
    assert(d_count > 0);
    int i = head();
    d_head = (d_head + 1) % static_cast<int>(d_order.size());
    d_count--;
    return i;
  }

  // Free.
  bool has_free() const { return !d_free.empty(); }
  int take_free()
  {
    int i = d_free.back();
    d_free.pop_back();
    return i;
  }
  void add_free(int i) { d_free.push_back(i); }

private:
  std::vector<int> d_order;
  int d_head = 0;
  int d_count = 0;
  std::vector<int> d_free;
};

#endif
