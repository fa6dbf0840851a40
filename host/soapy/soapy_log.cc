/*
 * Sends the library's messages on the calling thread to SoapySDR's log while a scope object lives,
 * and can raise the library's level to debug from the environment.
 */
#include "soapy_log.h"

#include <SoapySDR/Logger.hpp>

#include <cstdlib>
#include <cstring>

namespace quarn_soapy {

namespace {

void to_soapy_log(int level, const char* message)
{
  // Any level but the three named goes out as debug.
  SoapySDR::log(level == QUARN_LOG_ERROR     ? SOAPY_SDR_ERROR
                : level == QUARN_LOG_WARNING ? SOAPY_SDR_WARNING
                : level == QUARN_LOG_NOTICE  ? SOAPY_SDR_NOTICE
                                             : SOAPY_SDR_DEBUG,
                message);
}

// As SoapySDR reads SOAPY_SDR_LOG_LEVEL: a level's name in capitals, or
// its number.
bool soapy_shows_debug(const char* level)
{
  if (!level || !*level)
    return false;
  char* end = nullptr;
  long n = strtol(level, &end, 10);
  // Only a wholly numeric text counts: "7" shows debug, "6" does not, "7x" falls to the names and
  // fails.
  if (end != level && *end == '\0')
    return n >= SOAPY_SDR_DEBUG;
  return strcmp(level, "DEBUG") == 0 || strcmp(level, "TRACE") == 0;
}

}  // namespace

log_scope::log_scope() : d_before(quarn_set_thread_log_handler(&to_soapy_log)) {}

log_scope::~log_scope()
{
  // Scopes nest if they end in reverse order, on the thread that made them.
  quarn_set_thread_log_handler(d_before);
}

void debug_as_soapy_does()
{
  const char* ours = getenv("QUARN_LOG");
  if ((!ours || !*ours) && soapy_shows_debug(getenv("SOAPY_SDR_LOG_LEVEL")))
    quarn_set_log_level(QUARN_LOG_DEBUG);
}

}  // namespace quarn_soapy
