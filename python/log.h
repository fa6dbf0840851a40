// The library's messages go to Python's logging, as the logger "quarn".
#ifndef INCLUDED_QUARN_PY_LOG_H
#define INCLUDED_QUARN_PY_LOG_H

namespace quarn_py {

// Once, at import; standard error again at the interpreter's exit.
void route_log_to_logging();

}  // namespace quarn_py

#endif
