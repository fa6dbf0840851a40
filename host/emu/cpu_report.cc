// For bench/: at the end of a process on the emulated bus whose clock ran,
// when QUARN_EMU_CPU_REPORT names a file, a line there: the process's name,
// its CPU seconds, and those of them the emulated hardware spent (the
// clock, and the URB calls of the program's threads).

#include "urb_engine.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

__attribute__((destructor)) void report_cpu()
{
  const char* path = getenv("QUARN_EMU_CPU_REPORT");
  double hardware = 0;
  if (!path || !quarn_test::engine_hardware_cpu(&hardware))
    return;
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  char name[64] = "";
  if (FILE* f = fopen("/proc/self/comm", "r")) {
    if (!fgets(name, sizeof(name), f))
      name[0] = 0;
    fclose(f);
  }
  name[strcspn(name, "\n")] = 0;
  if (FILE* f = fopen(path, "a")) {
    fprintf(f, "%s %.6f %.6f\n", name,
            u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            hardware);
    fclose(f);
  }
}

}  // namespace
