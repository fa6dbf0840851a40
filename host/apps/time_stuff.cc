#include "time_stuff.h"

#include <sys/time.h>

static double timeval_to_secs(const struct timeval* tv)
{
  // A multiplication by 1e-6, which can differ from a division by 1e6 in
  // the last bit; callers compare readings made the same way.
  return (double)tv->tv_sec + (double)tv->tv_usec * 1e-6;
}

extern "C" double get_elapsed_time(void)
{
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0)
    return 0.0;
  return timeval_to_secs(&tv);
}

extern "C" double get_cpu_usage(void)
{
  return 0.0;
}
