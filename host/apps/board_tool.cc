/*
 * Keeps the one program name that prefixes messages on standard error and the version line, and
 * reads a clock that setting the system time does not move.
 */
#include "board_tool.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace board_tool {

namespace {

const char* s_program = "quarn";

}  // namespace

void set_program(const char* name)
{
  // Stores the pointer, not a copy, so `name` must outlive every later message.
  s_program = name;
}

const char* program()
{
  return s_program;
}

void vsay(const char* fmt, va_list ap)
{
  fprintf(stderr, "%s: ", s_program);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
}

void say(const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vsay(fmt, ap);
  va_end(ap);
}

void print_version()
{
  printf("%s (libquarn) %s\n", s_program, QUARN_VERSION);
}

double seconds_now()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

}  // namespace board_tool
