// The usbfs memory of the emulated bus, as the kernel counts it for every
// process's transfers together (usbfs_memory_mb): each URB charges the
// account in the bus's shared segment while it is pending, and one that
// would pass the limit is refused.
#ifndef INCLUDED_QUARN_EMU_USBFS_ACCOUNT_H
#define INCLUDED_QUARN_EMU_USBFS_ACCOUNT_H

#include <cstdint>

namespace quarn_test {

struct shared_bus;

// False when `cost` bytes would pass the bus's limit (the URB gets
// ENOMEM); true, charged to this process, otherwise.  No bus, no limit.
bool usbfs_charge(shared_bus* bus, uint64_t cost);
// What a URB charged, given back as it is reaped or its file closed.
void usbfs_uncharge(shared_bus* bus, uint64_t cost);

}  // namespace quarn_test

#endif
