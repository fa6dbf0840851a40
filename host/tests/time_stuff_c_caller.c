/* Compiled as C: the header must be usable from C and link by plain names. */
#include <quarn/time_stuff.h>

int c_caller_reads_clock(double* elapsed, double* cpu);

int c_caller_reads_clock(double* elapsed, double* cpu)
{
  *elapsed = get_elapsed_time();
  *cpu = get_cpu_usage();
  return 0;
}
