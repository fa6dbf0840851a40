/*
 * Preloaded by quarn_emu -P: opening the device node named by
 * QUARN_EMU_DENY_OPEN fails with EACCES, as for a user without access,
 * whatever the test's own rights.  Everything else goes on to the next
 * open() (umockdev's).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

/* Stands in front of the C library's open family and refuses one path. Each wrapper built by the
   macros first asks denied(), which compares the path as the caller wrote it with the environment
   variable, read anew on each call. A match gives -1 with EACCES; other calls go to the next
   definition in library order, found with dlsym on first use and kept in the wrapper's own static
   pointer. With the variable unset or a null path, nothing is denied. */
static int denied(const char* path)
{
  const char* node = getenv("QUARN_EMU_DENY_OPEN");
  return node && path && strcmp(path, node) == 0;
}

/* The body relies on the wrapper's parameters being named path and flags. The variable arguments
   are what comes before flags: path for open, dir and path for openat. The pointer next has no
   parameter list, so that one body can call both shapes. A call without a mode passes on 0. */
#define FORWARD_OPEN(name, ...)                                        \
  {                                                                    \
    mode_t mode = 0;                                                   \
    if (flags & (O_CREAT | O_TMPFILE)) {                               \
      va_list ap;                                                      \
      va_start(ap, flags);                                             \
      mode = va_arg(ap, mode_t);                                       \
      va_end(ap);                                                      \
    }                                                                  \
    if (denied(path)) {                                                \
      errno = EACCES;                                                  \
      return -1;                                                       \
    }                                                                  \
    static int (*next)();                                              \
    if (!next)                                                         \
      next = (int (*)())dlsym(RTLD_NEXT, name);                        \
    return next(__VA_ARGS__, flags, mode);                             \
  }

/* Each name needs its own wrapper, as a caller built for large files binds to open64 and not to
   open. */
int open(const char* path, int flags, ...) FORWARD_OPEN("open", path)
int open64(const char* path, int flags, ...) FORWARD_OPEN("open64", path)
int openat(int dir, const char* path, int flags, ...) FORWARD_OPEN("openat", dir, path)
int openat64(int dir, const char* path, int flags, ...) FORWARD_OPEN("openat64", dir, path)

/* What a fortified two-argument open() compiles to, libusb's included. */
#define FORWARD_OPEN_2(name)                                           \
  {                                                                    \
    if (denied(path)) {                                                \
      errno = EACCES;                                                  \
      return -1;                                                       \
    }                                                                  \
    static int (*next)(const char*, int);                              \
    if (!next)                                                         \
      next = (int (*)(const char*, int))dlsym(RTLD_NEXT, name);        \
    return next(path, flags);                                          \
  }

int __open_2(const char* path, int flags) FORWARD_OPEN_2("__open_2")
int __open64_2(const char* path, int flags) FORWARD_OPEN_2("__open64_2")
