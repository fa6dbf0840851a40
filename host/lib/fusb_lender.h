// The blocks of one stream that its caller has: those whose bytes a read in
// place lent until the caller's next call, and those lent by name until
// given back.  Half the blocks at most, so that the board always has the
// others to fill.
#ifndef INCLUDED_FUSB_LENDER_H
#define INCLUDED_FUSB_LENDER_H

#include <algorithm>
#include <vector>

class fusb_lender {
public:
  explicit fusb_lender(int nblocks) : d_most(std::max(1, nblocks / 2))
  {
    d_until_next.reserve(static_cast<size_t>(nblocks));
    d_by_name.reserve(static_cast<size_t>(nblocks));
  }

  bool none() const { return d_until_next.empty() && d_by_name.empty(); }
  bool full() const { return static_cast<int>(d_until_next.size() + d_by_name.size()) >= d_most; }

  // Until the caller's next call.
  void lend_until_next_call(int i) { d_until_next.push_back(i); }
  // Those, back at the caller's next call: `back(i)` for each.
  template <typename Back>
  void give_back_until_next_call(Back back)
  {
    for (int i : d_until_next)
      back(i);
    d_until_next.clear();
  }

  // By name.
  void lend_by_name(int i) { d_by_name.push_back(i); }
  bool lent_by_name(int i) const
  {
    return std::find(d_by_name.begin(), d_by_name.end(), i) != d_by_name.end();
  }
  // False when `i` is not lent by name.
  bool give_back_by_name(int i)
  {
    auto it = std::find(d_by_name.begin(), d_by_name.end(), i);
    if (it == d_by_name.end())
      return false;
    d_by_name.erase(it);
    return true;
  }
  // All of them, back (a stop): `back(i)` for each.
  template <typename Back>
  void give_back_all_by_name(Back back)
  {
    for (int i : d_by_name)
      back(i);
    d_by_name.clear();
  }

private:
  int d_most;
  std::vector<int> d_until_next;
  std::vector<int> d_by_name;
};

#endif
