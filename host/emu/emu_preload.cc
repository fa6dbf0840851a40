/*
 * Preloaded in front of umockdev's preload wherever the emulated bus runs,
 * so that the emulated device nodes behave as the kernel's do:
 *
 * - The URB ioctls (submit, reap, discard) are answered here, in the
 *   process, by the usbfs engine (urb_engine), at the speed of the
 *   kernel's; umockdev's handler answers the rest over its socket.
 * - poll, ppoll and epoll on a device node report it ready (POLLOUT) only
 *   while a URB of it has completed and waits to be reaped, and POLLERR
 *   and POLLHUP once the device is gone, as usbfs does: a thread that
 *   waits in libusb sleeps until a completion or its time-out.
 * - An ioctl that goes to umockdev is one round trip to its thread, and a
 *   signal arriving meanwhile makes umockdev's preload fail it with EINTR;
 *   in the kernel these ioctls do not sleep, so no signal interrupts them:
 *   here signals wait until the ioctl is over.
 * - Opening the device node named by QUARN_EMU_DENY_OPEN (quarn_emu -P)
 *   fails with EACCES, as for a user without access, whatever the test's
 *   own rights.
 *
 * Everything else goes on to the next definition (umockdev's).
 */
#include "urb_engine.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <pthread.h>
#include <set>
#include <string>
#include <vector>

// The interposers are what the preload shows; the rest stays its own.
#define INTERPOSED __attribute__((visibility("default")))

namespace {

template <typename F>
F next_of(const char* name)
{
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The next definition of `name`, of type __VA_ARGS__.
#define NEXT(name, ...) static auto next = next_of<__VA_ARGS__>(name)

bool denied(const char* path)
{
  const char* node = getenv("QUARN_EMU_DENY_OPEN");
  return node && path && strcmp(path, node) == 0;
}

// A device node that is not there, neither on the emulated bus nor on the
// machine: umockdev keeps a slot of its fd table for each failed open of
// one and never frees it, so a program that probes such nodes (ALSA's
// sound cards, dozens of them at every SoapySDR device search) would end
// in its abort.  umockdev's access() looks where its open() would.
bool missing_node(const char* path, int flags)
{
  // The bus's own nodes go to umockdev untouched: with a look at one before
  // its open, a full-rate capture lost data one run in five (none in 12
  // without).
  if (!path || strncmp(path, "/dev/", 5) != 0 || strncmp(path, "/dev/bus/usb/", 13) == 0 ||
      (flags & O_CREAT))
    return false;
  int was = errno;
  bool missing = access(path, F_OK) != 0 && errno == ENOENT;
  errno = was;
  return missing;
}

int opened(const char* path, int fd)
{
  if (fd >= 0)
    quarn_test::engine_opened(fd, path);
  return fd;
}

// ---- poll and epoll: a device node stands for its readiness ----

// Runs `wait` on `fds` with each emulated node's readiness descriptor in
// its place, and gives the node's events back.
template <typename Wait>
int poll_nodes(struct pollfd* fds, nfds_t n, Wait wait)
{
  if (!quarn_test::engine_active())
    return wait(fds);
  bool any = false;
  for (nfds_t i = 0; i < n && !any; i++)
    any = quarn_test::engine_ready_fd(fds[i].fd) >= 0;
  if (!any)
    return wait(fds);
  std::vector<struct pollfd> mine(fds, fds + n);
  for (struct pollfd& p : mine) {
    int ready = quarn_test::engine_ready_fd(p.fd);
    if (ready < 0)
      continue;
    // A node is asked for POLLOUT; one asked for nothing still reports an
    // unplug.
    quarn_test::engine_refresh(p.fd);
    p.events = (p.events & (POLLOUT | POLLWRNORM)) || quarn_test::engine_gone(p.fd) ? POLLIN : 0;
    p.fd = ready;
  }
  int r = wait(mine.data());
  if (r < 0)
    return r;
  int count = 0;
  for (nfds_t i = 0; i < n; i++) {
    if (quarn_test::engine_ready_fd(fds[i].fd) >= 0) {
      short ev = 0;
      if (mine[i].revents & POLLIN)
        ev = fds[i].events & (POLLOUT | POLLWRNORM);
      if (quarn_test::engine_gone(fds[i].fd))
        ev |= POLLERR | POLLHUP;
      fds[i].revents = ev;
    }
    else {
      fds[i].revents = mine[i].revents;
    }
    count += fds[i].revents != 0;
  }
  return count;
}

// An emulated node added to an epoll set: its readiness descriptor stands
// in, with this as the event's data.
struct epoll_stand_in {
  int epfd;
  int fd;
  struct epoll_event user;
};

std::mutex s_epoll_lock;
std::set<epoll_stand_in*>* s_stand_ins = new std::set<epoll_stand_in*>;

// Not held across a fork, whichever thread had it: the child has none of
// the others.
const bool s_epoll_lock_forks = pthread_atfork([] { s_epoll_lock.lock(); },
                                               [] { s_epoll_lock.unlock(); },
                                               [] { new (&s_epoll_lock) std::mutex; }) == 0;

epoll_stand_in* stand_in_of(int epfd, int fd)
{
  for (epoll_stand_in* s : *s_stand_ins)
    if (s->epfd == epfd && s->fd == fd)
      return s;
  return nullptr;
}

// The events of `n` results, the stand-ins' given back as their nodes';
// a stand-in's event that asks for nothing of the node is dropped.
int epoll_results(struct epoll_event* events, int n)
{
  if (n <= 0)
    return n;
  std::lock_guard<std::mutex> g(s_epoll_lock);
  if (s_stand_ins->empty())
    return n;
  int kept = 0;
  for (int i = 0; i < n; i++) {
    struct epoll_event e = events[i];
    auto it = s_stand_ins->find(static_cast<epoll_stand_in*>(e.data.ptr));
    if (it != s_stand_ins->end()) {
      epoll_stand_in* s = *it;
      uint32_t ev = e.events & EPOLLIN ? s->user.events & (EPOLLOUT | EPOLLWRNORM) : 0;
      if (quarn_test::engine_gone(s->fd))
        ev |= EPOLLERR | EPOLLHUP;
      if (!ev)
        continue;
      e.events = ev;
      e.data = s->user.data;
    }
    events[kept++] = e;
  }
  return kept;
}

// Before a wait on `epfd`: the readiness of its nodes as of now.
void refresh_stand_ins(int epfd)
{
  if (!quarn_test::engine_active())
    return;
  std::vector<int> nodes;
  {
    std::lock_guard<std::mutex> g(s_epoll_lock);
    for (epoll_stand_in* s : *s_stand_ins)
      if (s->epfd == epfd)
        nodes.push_back(s->fd);
  }
  for (int fd : nodes)
    quarn_test::engine_refresh(fd);
}

}  // namespace

namespace quarn_test {

int umockdev_ioctl(int fd, unsigned long request, void* arg)
{
  NEXT("ioctl", int (*)(int, unsigned long, ...));
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  int ret = next(fd, request, arg);
  int saved = errno;
  pthread_sigmask(SIG_SETMASK, &before, NULL);
  errno = saved;
  return ret;
}

}  // namespace quarn_test

extern "C" {

INTERPOSED int ioctl(int fd, unsigned long request, ...)
{
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int result;
  if (quarn_test::engine_ioctl(fd, request, arg, &result))
    return result;
  // The blocking reap sleeps in the kernel too, and is interruptible there.
  if (_IOC_TYPE(request) != 'U' || request == USBDEVFS_REAPURB) {
    NEXT("ioctl", int (*)(int, unsigned long, ...));
    return next(fd, request, arg);
  }
  result = quarn_test::umockdev_ioctl(fd, request, arg);
  if (result == 0 && (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_SETINTERFACE))
    quarn_test::engine_claimed(fd, true);
  else if (result == 0 && request == USBDEVFS_RELEASEINTERFACE)
    quarn_test::engine_claimed(fd, false);
  return result;
}

// umockdev stands a Unix socket at UMOCKDEV_DIR/event<fd> in for a
// netlink socket (libusb's udev monitor), unlinking whatever was there
// before it binds: processes that start at once have the same descriptor
// number, and one's unlink came between another's unlink and bind, which
// failed (EADDRINUSE, and libusb_init with it).  The binds of the bus take
// turns.
INTERPOSED int bind(int fd, const struct sockaddr* addr, socklen_t len)
{
  NEXT("bind", int (*)(int, const struct sockaddr*, socklen_t));
  const char* dir = getenv("UMOCKDEV_DIR");
  if (!addr || addr->sa_family != AF_NETLINK || !dir)
    return next(fd, addr, len);
  std::string lock_path = std::string(dir) + "/netlink-bind.lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0)
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  int r = next(fd, addr, len);
  int saved = errno;
  if (lock >= 0)
    ::close(lock);  // and the lock with it
  errno = saved;
  return r;
}

INTERPOSED int close(int fd)
{
  quarn_test::engine_closing(fd);
  if (quarn_test::engine_active()) {
    std::lock_guard<std::mutex> g(s_epoll_lock);
    for (auto it = s_stand_ins->begin(); it != s_stand_ins->end();) {
      if ((*it)->fd == fd || (*it)->epfd == fd) {
        delete *it;
        it = s_stand_ins->erase(it);
      }
      else {
        ++it;
      }
    }
  }
  NEXT("close", int (*)(int));
  return next(fd);
}

INTERPOSED int poll(struct pollfd* fds, nfds_t n, int timeout)
{
  NEXT("poll", int (*)(struct pollfd*, nfds_t, int));
  return poll_nodes(fds, n, [&](struct pollfd* p) { return next(p, n, timeout); });
}

INTERPOSED int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t)
{
  return poll(fds, n, timeout);
}

INTERPOSED int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask)
{
  NEXT("ppoll", int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*));
  return poll_nodes(fds, n, [&](struct pollfd* p) { return next(p, n, timeout, mask); });
}

INTERPOSED int __ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                const sigset_t* mask, size_t)
{
  return ppoll(fds, n, timeout, mask);
}

INTERPOSED int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event)
{
  NEXT("epoll_ctl", int (*)(int, int, int, struct epoll_event*));
  int ready = quarn_test::engine_ready_fd(fd);
  if (ready < 0)
    return next(epfd, op, fd, event);
  std::lock_guard<std::mutex> g(s_epoll_lock);
  epoll_stand_in* s = stand_in_of(epfd, fd);
  if (op == EPOLL_CTL_DEL) {
    int r = next(epfd, op, ready, event);
    if (s) {
      s_stand_ins->erase(s);
      delete s;
    }
    return r;
  }
  if (op == EPOLL_CTL_ADD && s) {
    errno = EEXIST;
    return -1;
  }
  if (op == EPOLL_CTL_MOD && !s) {
    errno = ENOENT;
    return -1;
  }
  bool added = !s;
  if (added)
    s = new epoll_stand_in{epfd, fd, *event};
  s->user = *event;
  struct epoll_event mine = {};
  mine.events = EPOLLIN | (event->events & (EPOLLET | EPOLLONESHOT | EPOLLWAKEUP | EPOLLEXCLUSIVE));
  mine.data.ptr = s;
  int r = next(epfd, op, ready, &mine);
  if (r == 0 && added)
    s_stand_ins->insert(s);
  else if (r != 0 && added)
    delete s;
  return r;
}

INTERPOSED int epoll_wait(int epfd, struct epoll_event* events, int max, int timeout)
{
  NEXT("epoll_wait", int (*)(int, struct epoll_event*, int, int));
  refresh_stand_ins(epfd);
  return epoll_results(events, next(epfd, events, max, timeout));
}

INTERPOSED int epoll_pwait(int epfd, struct epoll_event* events, int max, int timeout, const sigset_t* mask)
{
  NEXT("epoll_pwait", int (*)(int, struct epoll_event*, int, int, const sigset_t*));
  refresh_stand_ins(epfd);
  return epoll_results(events, next(epfd, events, max, timeout, mask));
}

INTERPOSED int epoll_pwait2(int epfd, struct epoll_event* events, int max, const struct timespec* timeout,
                 const sigset_t* mask)
{
  NEXT("epoll_pwait2", int (*)(int, struct epoll_event*, int, const struct timespec*, const sigset_t*));
  refresh_stand_ins(epfd);
  return epoll_results(events, next(epfd, events, max, timeout, mask));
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
    if (denied(path) || missing_node(path, flags)) {                   \
      errno = denied(path) ? EACCES : ENOENT;                          \
      return -1;                                                       \
    }                                                                  \
    NEXT(name, int (*)(...));                                          \
    return opened(path, next(__VA_ARGS__, flags, mode));               \
  }

INTERPOSED int open(const char* path, int flags, ...) FORWARD_OPEN("open", path)
INTERPOSED int open64(const char* path, int flags, ...) FORWARD_OPEN("open64", path)
INTERPOSED int openat(int dir, const char* path, int flags, ...) FORWARD_OPEN("openat", dir, path)
INTERPOSED int openat64(int dir, const char* path, int flags, ...) FORWARD_OPEN("openat64", dir, path)

/* What a fortified two-argument open() compiles to, libusb's included. */
#define FORWARD_OPEN_2(name)                                           \
  {                                                                    \
    if (denied(path) || missing_node(path, flags)) {                   \
      errno = denied(path) ? EACCES : ENOENT;                          \
      return -1;                                                       \
    }                                                                  \
    NEXT(name, int (*)(const char*, int));                             \
    return opened(path, next(path, flags));                            \
  }

INTERPOSED int __open_2(const char* path, int flags) FORWARD_OPEN_2("__open_2")
INTERPOSED int __open64_2(const char* path, int flags) FORWARD_OPEN_2("__open64_2")

}  // extern "C"
