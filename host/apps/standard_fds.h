// Every program's first step: descriptors 0, 1 and 2 open, so that no file
// or libusb descriptor it opens takes their place (a capture written into
// libusb's eventfd, library lines written into the capture).
#ifndef INCLUDED_STANDARD_FDS_H
#define INCLUDED_STANDARD_FDS_H

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, read
// only: reading it gives an end of file, and writing to a closed output
// still fails (EBADF) instead of vanishing unseen.  Exits with status 2 if
// that cannot be done.
inline void keep_standard_descriptors()
{
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    // open() takes the lowest free descriptor: this one.
    if (open("/dev/null", O_RDONLY) != fd)
      _exit(2);
  }
}

#endif
