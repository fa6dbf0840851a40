// SIGINT, SIGTERM and SIGHUP end a board tool's run cleanly: the handler
// only notes the signal, and the loops ask for it.  A second one ends the
// program at once.
#ifndef INCLUDED_STOP_SIGNALS_H
#define INCLUDED_STOP_SIGNALS_H

#include <quarn/quarn_prims.h>

namespace board_tool {

// The libusb context, with SIGINT, SIGTERM and SIGHUP set to end the run
// (see stop_signal), interrupting a blocked read or write (no SA_RESTART),
// and kept off libusb's own thread, so that the handler runs on the main
// thread before any call there returns.  Null after a message when libusb
// cannot start.
libusb_context* start_libusb();

// The signal that asked the run to end, or 0.
int stop_signal();

}  // namespace board_tool

#endif
