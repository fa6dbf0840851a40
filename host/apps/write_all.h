// Writes a whole buffer to a file descriptor, going on after short writes
// and interrupted calls.
#ifndef INCLUDED_WRITE_ALL_H
#define INCLUDED_WRITE_ALL_H

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// False, with errno set, when a write fails.  An interrupted write is
// taken up again unless `give_up()` says the run is ending (a stop
// signal): then false with EINTR, so that a reader that does not read
// cannot hold the writer.  Async-signal-safe without `give_up`.
inline bool write_all(int fd, const void* data, size_t n, bool (*give_up)() = nullptr)
{
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // Checked before each try too: a write cut short by the signal would
    // otherwise block again.
    if (give_up && give_up()) {
      errno = EINTR;
      return false;
    }
    ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR && !(give_up && give_up()))
        continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

#endif
