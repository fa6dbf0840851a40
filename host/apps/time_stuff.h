/**
 * @file
 * Timing helpers with C linkage, usable from C and C++ programs (static
 * library time_stuff).
 */
#ifndef INCLUDED_TIME_STUFF_H
#define INCLUDED_TIME_STUFF_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Wall-clock time in seconds since the Unix epoch, microseconds as the
 * fraction.  An interval is the difference of two readings.  Returns 0.0
 * when the clock cannot be read.
 */
double get_elapsed_time(void);

/** A CPU-usage figure; it is not measured and is always 0.0. */
double get_cpu_usage(void);

#ifdef __cplusplus
}
#endif

#endif
