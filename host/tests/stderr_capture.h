// Captures standard error at the descriptor level, so whatever writes to
// fd 2 (stdio, iostreams, write(2)) is seen byte for byte.
#ifndef INCLUDED_QUARN_TESTS_STDERR_CAPTURE_H
#define INCLUDED_QUARN_TESTS_STDERR_CAPTURE_H

#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace quarn_test {

class stderr_capture {
public:
  stderr_capture()
  {
    fflush(stderr);
    d_saved = dup(2);
    d_file = memfd_create("stderr", MFD_CLOEXEC);
    dup2(d_file, 2);
  }

  ~stderr_capture() { finish(); }

  // Stops capturing (once) and returns what was written.
  std::string finish()
  {
    if (d_saved >= 0) {
      fflush(stderr);
      dup2(d_saved, 2);
      close(d_saved);
      d_saved = -1;
      lseek(d_file, 0, SEEK_SET);
      char buf[4096];
      ssize_t n;
      while ((n = read(d_file, buf, sizeof(buf))) > 0)
        d_text.append(buf, static_cast<size_t>(n));
      close(d_file);
    }
    return d_text;
  }

private:
  int d_saved = -1;
  int d_file = -1;
  std::string d_text;

  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;
};

}  // namespace quarn_test

#endif
