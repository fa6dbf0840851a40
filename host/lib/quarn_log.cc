/*
 * Formats the library's messages and passes each to the calling thread's handler, else to the
 * process-wide one, else to stderr. The level starts from the environment during static
 * initialisation and can be exchanged later; a message above it is dropped before it is formatted.
 * Each setter returns the value it replaced, so that a caller can put it back.
 */
#include "quarn_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// An atomic, not a lock: the library takes no lock of its own.
std::atomic<quarn_log_handler> s_handler{nullptr};
thread_local quarn_log_handler t_handler = nullptr;

// Indexed by level, so the order must follow the QUARN_LOG_ constants.
const char* const LEVEL_NAMES[] = {"error", "warning", "notice", "debug"};

// QUARN_LOG's level, as LIBUSB_DEBUG gives libusb's: a name or a number.
int level_from_environment()
{
  const char* asked = getenv("QUARN_LOG");
  if (!asked || !*asked)
    return QUARN_LOG_NOTICE;
  for (int level = QUARN_LOG_ERROR; level <= QUARN_LOG_DEBUG; level++)
    if (strcasecmp(asked, LEVEL_NAMES[level]) == 0 ||
        (asked[0] == '0' + level && asked[1] == '\0'))
      return level;
  fprintf(stderr, "quarn: QUARN_LOG=%s is not a level (error, warning, notice or debug, or 0 to "
          "3); notice is used\n", asked);
  return QUARN_LOG_NOTICE;
}

}  // namespace

namespace quarn_log_detail {
std::atomic<int> level{level_from_environment()};
}

quarn_log_handler quarn_set_log_handler(quarn_log_handler handler)
{
  return s_handler.exchange(handler);
}

int quarn_set_log_level(int level)
{
  return quarn_log_detail::level.exchange(level);
}

quarn_log_handler quarn_set_thread_log_handler(quarn_log_handler handler)
{
  quarn_log_handler before = t_handler;
  t_handler = handler;
  return before;
}

void quarn_log(int level, const char* format, ...)
{
  if (!quarn_log_on(level))
    return;
  va_list ap;
  va_start(ap, format);
  quarn_log_handler handler = t_handler ? t_handler : s_handler.load();
  if (!handler) {
    // The text and its newline together, as one fprintf printed them.
    flockfile(stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    funlockfile(stderr);
    va_end(ap);
    return;
  }
  // The arguments are walked twice, to measure and then to print, and a va_list that vsnprintf has
  // used cannot be used again.
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, format, ap);
  // A length of 5 takes 6 chars, one for the final null; an empty or failed format gives the
  // handler an empty string.
  std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0)
    vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  va_end(ap);
  handler(level, text.data());
}
