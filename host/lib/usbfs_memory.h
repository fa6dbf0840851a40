// The kernel's usbfs memory: one pool for the transfers of every process
// (usbcore's usbfs_memory_mb), which each transfer draws its buffer from
// and a few hundred bytes of bookkeeping besides.
#ifndef INCLUDED_USBFS_MEMORY_H
#define INCLUDED_USBFS_MEMORY_H

#include <cstdint>
#include <string>

// Where the limit is set.
extern const char* const USBFS_MEMORY_PARAMETER;

// The limit in bytes as the kernel has it now: 16 MiB, its default, when
// the parameter cannot be read; 0 when there is none.
int64_t usbfs_memory_limit();

// How to raise the limit for streams that need `need` bytes of it in all:
// "raise it as root, e.g. echo 256 > /sys/module/usbcore/parameters/...".
std::string usbfs_memory_way_out(int64_t need);

#endif
