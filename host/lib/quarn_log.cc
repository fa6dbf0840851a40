#include "quarn_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// An atomic, not a lock: the library takes no lock of its own.
std::atomic<quarn_log_handler> s_handler{nullptr};

}  // namespace

quarn_log_handler quarn_set_log_handler(quarn_log_handler handler)
{
  return s_handler.exchange(handler);
}

void quarn_log(int level, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  quarn_log_handler handler = s_handler.load();
  if (!handler) {
    // The text and its newline together, as one fprintf printed them.
    flockfile(stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    funlockfile(stderr);
    va_end(ap);
    return;
  }
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, format, ap);
  std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0)
    vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  va_end(ap);
  handler(level, text.data());
}
