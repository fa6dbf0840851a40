// The Python module quarn: boards, vendor requests, receive and transmit
// streams into and out of numpy arrays, the ADF4350 planner and the
// daughterboard names, all through libquarn's own calls.  Each job has a
// file of its own: errors, args (the argument checks), gil_and_exit (the
// GIL and the interpreter's exit), log (the library's messages), board,
// vendor_requests, stream and planner.

#include "args.h"
#include "board.h"
#include "gil_and_exit.h"
#include "errors.h"
#include "log.h"
#include "planner.h"
#include "stream.h"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(_quarn, m)
{
  m.doc() = "libquarn for Python: boards, vendor requests, streams as numpy arrays";
  m.attr("__version__") = QUARN_VERSION;
  quarn_py::init_args();
  quarn_py::bind_errors(m);
  quarn_py::bind_streams(m);
  quarn_py::bind_boards(m);
  quarn_py::bind_planner(m);
  quarn_py::end_calls_at_exit();
  quarn_py::route_log_to_logging();
}
