// The library's messages go to Python's logging, as the logger "quarn".
#ifndef INCLUDED_QUARN_PY_LOG_H
#define INCLUDED_QUARN_PY_LOG_H

namespace quarn_py {

// Once, at import; standard error again at the interpreter's exit.
void route_log_to_logging();

// Asks the library for its debug messages when the logger "quarn" takes
// logging.DEBUG and QUARN_LOG says nothing: at import and at each open,
// so that a program sets the logger's level before it opens a board.
void debug_as_logging_does();

}  // namespace quarn_py

#endif
