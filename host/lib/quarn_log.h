// The library's messages, through the handler that the program set.
#ifndef INCLUDED_QUARN_LOG_H
#define INCLUDED_QUARN_LOG_H

#include <quarn/quarn_log.h>

#include <atomic>

// One message: printf's format, without the last newline.
void quarn_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace quarn_log_detail {
extern std::atomic<int> level;
}

// Whether messages of `level` are sent: a debug message that costs some
// work to make is made only then.
inline bool quarn_log_on(int level)
{
  return level <= quarn_log_detail::level.load(std::memory_order_relaxed);
}

#endif
