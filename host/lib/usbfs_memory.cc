/*
 * Reads the kernel's usbfs limit afresh at each call and words the advice for raising it.
 */
#include "usbfs_memory.h"

#include <algorithm>
#include <cstdio>

const char* const USBFS_MEMORY_PARAMETER = "/sys/module/usbcore/parameters/usbfs_memory_mb";

static const int64_t MIB = 1 << 20;
static const int64_t DEFAULT_LIMIT_MIB = 16;
// What the advice suggests at least: room for several streams.
static const int64_t SUGGESTED_MIB = 256;

int64_t usbfs_memory_limit()
{
  long long mb = DEFAULT_LIMIT_MIB;
  if (FILE* f = fopen(USBFS_MEMORY_PARAMETER, "r")) {
    // A negative number has already overwritten mb here, so the default is put back.
    if (fscanf(f, "%lld", &mb) != 1 || mb < 0)
      mb = DEFAULT_LIMIT_MIB;
    fclose(f);
  }
  return static_cast<int64_t>(mb) * MIB;
}

std::string usbfs_memory_way_out(int64_t need)
{
  // Rounds up to whole MiB: 256 MiB and one byte gives 257.
  long long mb = std::max(SUGGESTED_MIB, (need + MIB - 1) / MIB);
  return "raise it as root, e.g. echo " + std::to_string(mb) + " > " + USBFS_MEMORY_PARAMETER;
}
