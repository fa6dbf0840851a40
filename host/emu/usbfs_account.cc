/*
 * Keeps one entry per process in the shared bus. A charge checks the bus's total under the segment
 * lock, then adds to this process's entry or takes a free one (pid 0). Giving back stops at zero.
 */
#include "usbfs_account.h"

#include "board_state.h"

#include <algorithm>

namespace quarn_test {

bool usbfs_charge(shared_bus* bus, uint64_t cost)
{
  if (!bus)
    return true;
  segment_lock sl(bus->lock);
  if (bus_memory_used(*bus) + cost > bus->limit)
    return false;
  pid_t me = this_process();
  for (auto& u : bus->users)
    if (u.pid == me) {
      u.used += cost;
      return true;
    }
  for (auto& u : bus->users)
    if (u.pid == 0) {
      u = {me, cost};
      return true;
    }
  return false;
}

void usbfs_uncharge(shared_bus* bus, uint64_t cost)
{
  if (!bus || cost == 0)
    return;
  segment_lock sl(bus->lock);
  pid_t me = this_process();
  for (auto& u : bus->users)
    if (u.pid == me)
      u.used -= std::min(u.used, cost);
}

}  // namespace quarn_test
