// What quarn_capture, quarn_transmit and quarn_info share: the program's
// name and messages, and the exit statuses.  The jobs themselves have
// headers of their own, included here: options (board_options.h), opening
// a board (board_open.h), stop signals (stop_signals.h) and the progress
// line (progress.h).
#ifndef INCLUDED_BOARD_TOOL_H
#define INCLUDED_BOARD_TOOL_H

#include "standard_fds.h"

#include <cstdarg>
#include <cstdio>

namespace board_tool {

// Exit statuses of every board tool.
const int EXIT_OK = 0;           // done, or ended by Ctrl-C, SIGTERM or SIGHUP
const int EXIT_STREAM = 1;       // the stream, the input or the output failed
const int EXIT_USAGE = 2;
const int EXIT_NO_BOARD = 3;
const int EXIT_BOARD_SETUP = 4;  // libusb, open, claim, vendor request or stream start failed

// The program's name in messages; set once by main.
void set_program(const char* name);
const char* program();

// Prints "<program>: <message>\n" on standard error.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vsay(const char* fmt, va_list ap);

// --version.
void print_version();

// The monotonic clock in seconds, for rates and the pace of messages.
double seconds_now();

}  // namespace board_tool

#include "board_open.h"
#include "board_options.h"
#include "progress.h"
#include "stop_signals.h"

#endif
