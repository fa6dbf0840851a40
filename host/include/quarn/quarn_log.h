/**
 * @file
 * Where the library's messages go: the failures it meets and the advice
 * that comes with them.  Until a program sets a handler, each goes to
 * standard error, a line or more ending in a newline; a handler gets the
 * same text without the last newline.
 */
#ifndef INCLUDED_QUARN_QUARN_LOG_H
#define INCLUDED_QUARN_QUARN_LOG_H

#include <quarn/quarn_export.h>

/** How much a message matters, most first. */
enum quarn_log_level {
  QUARN_LOG_ERROR = 0,   /**< a call failed */
  QUARN_LOG_WARNING = 1, /**< something went wrong that the call survived */
  QUARN_LOG_NOTICE = 2,  /**< worth knowing */
};

/**
 * Gets each message, with its level.  It may be called from any thread
 * that calls the library, also while libusb handles events: it should not
 * wait for another thread that uses the library.
 */
typedef void (*quarn_log_handler)(int level, const char* message);

/**
 * Sends the library's messages to `handler` from now on, in every thread;
 * null sends them to standard error again.  The handler that was set
 * before is returned, so that a caller can put it back.
 */
QUARN_API quarn_log_handler quarn_set_log_handler(quarn_log_handler handler);

#endif
