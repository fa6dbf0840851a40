/**
 * @file
 * Where the library's messages go: the failures it meets and the advice
 * that comes with them.  Until a program sets a handler, each goes to
 * standard error, a line or more ending in a newline; a handler gets the
 * same text without the last newline.
 *
 * Debug messages tell what a problem in the field needs: each stream's
 * start and stop with its sizes, each gap the host counts and why, a
 * completion handed over by another thread, a halt cleared.  They are off
 * unless asked for: `QUARN_LOG=debug` in the environment (or `error`,
 * `warning`, `notice`, or the level's number: messages less important than
 * it are not sent), or quarn_set_log_level().
 */
#ifndef INCLUDED_QUARN_QUARN_LOG_H
#define INCLUDED_QUARN_QUARN_LOG_H

#include <quarn/quarn_export.h>

/** How much a message matters, most first. */
enum quarn_log_level {
  QUARN_LOG_ERROR = 0,   /**< a call failed */
  QUARN_LOG_WARNING = 1, /**< something went wrong that the call survived */
  QUARN_LOG_NOTICE = 2,  /**< worth knowing */
  QUARN_LOG_DEBUG = 3,   /**< what a problem in the field needs; off unless asked for */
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

/**
 * Sends messages of `level` and the more important ones from now on, in
 * every thread (QUARN_LOG_DEBUG: all of them); returns the level before.
 * The level at the start is QUARN_LOG's, or QUARN_LOG_NOTICE.
 */
QUARN_API int quarn_set_log_level(int level);

/**
 * Sends the messages of the calling thread to `handler`, ahead of the one
 * that quarn_set_log_handler() set, until it is set back (null: the
 * process's handler again); returns the one before.  A module that calls
 * the library for its program sets it around its calls, so that its
 * messages go where that program expects them while another module in the
 * same process has the process's handler.
 */
QUARN_API quarn_log_handler quarn_set_thread_log_handler(quarn_log_handler handler);

#endif
