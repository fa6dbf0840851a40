// Writes a whole buffer to a file descriptor, going on after short writes
// and interrupted calls.
#ifndef INCLUDED_WRITE_ALL_H
#define INCLUDED_WRITE_ALL_H

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// False, with errno set, when a write fails.
inline bool write_all(int fd, const void* data, size_t n)
{
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

#endif
