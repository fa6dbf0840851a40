/*
 * Preloaded in front of umockdev's preload wherever the emulated bus runs,
 * to make the emulated device nodes behave more like the kernel's:
 *
 * - A usbfs ioctl is one round trip to the emulator's thread, and a signal
 *   arriving meanwhile makes umockdev's preload fail it with EINTR, which
 *   libusb reports as an I/O error.  In the kernel these ioctls do not
 *   sleep, so no signal interrupts them: here signals wait until the ioctl
 *   is over.
 * - Opening the device node named by QUARN_EMU_DENY_OPEN (quarn_emu -P)
 *   fails with EACCES, as for a user without access, whatever the test's
 *   own rights.
 *
 * Everything goes on to the next definition (umockdev's).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

int ioctl(int fd, unsigned long request, ...)
{
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static int (*next)(int, unsigned long, ...);
  if (!next)
    next = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  /* The blocking reap sleeps in the kernel too, and is interruptible there. */
  if (_IOC_TYPE(request) != 'U' || request == USBDEVFS_REAPURB)
    return next(fd, request, arg);
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  int ret = next(fd, request, arg);
  int saved = errno;
  pthread_sigmask(SIG_SETMASK, &before, NULL);
  errno = saved;
  return ret;
}

static int denied(const char* path)
{
  const char* node = getenv("QUARN_EMU_DENY_OPEN");
  return node && path && strcmp(path, node) == 0;
}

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
