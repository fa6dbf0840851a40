// What the libusb back end's parts share: its clocks, and whether it counts
// gaps (fusb_libusb1.cc moves the data, fusb_gap_meter finds where the host
// fell behind).
#ifndef INCLUDED_FUSB_LIBUSB1_CLOCK_H
#define INCLUDED_FUSB_LIBUSB1_CLOCK_H

#include <cstdint>
#include <ctime>

namespace fusb_libusb1_detail {

// bench/fusb builds the back end without its gap accounting too, to show
// what the accounting costs.
#ifdef QUARN_FUSB_NO_GAPS
inline constexpr bool COUNT_GAPS = false;
#else
inline constexpr bool COUNT_GAPS = true;
#endif

inline int64_t clock_ns(clockid_t clock)
{
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The monotonic clock in nanoseconds, read without a system call.
inline int64_t monotonic_ns()
{
  return clock_ns(CLOCK_MONOTONIC);
}

// The same clock as of its last tick, a few milliseconds behind at most and
// never ahead: cheaper to read, and enough for timeouts of a second.
inline int64_t coarse_ns()
{
#ifdef QUARN_FUSB_FINE_CLOCK
  return clock_ns(CLOCK_MONOTONIC);  // bench/fusb's comparison build
#else
  return clock_ns(CLOCK_MONOTONIC_COARSE);
#endif
}

inline int64_t clock_resolution_ns(clockid_t clock)
{
  timespec res{0, 0};
  clock_getres(clock, &res);
  return static_cast<int64_t>(res.tv_sec) * 1000000000 + res.tv_nsec;
}

// How far coarse_ns() may be behind: its resolution, asked as the library
// loads.
inline const int64_t COARSE_TICK_NS = clock_resolution_ns(CLOCK_MONOTONIC_COARSE);

inline int64_t coarse_ms()
{
  return coarse_ns() / 1000000;
}

}  // namespace fusb_libusb1_detail

#endif
