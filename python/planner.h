// The ADF4350 planner and the daughterboard names.
#ifndef INCLUDED_QUARN_PY_PLANNER_H
#define INCLUDED_QUARN_PY_PLANNER_H

#include <pybind11/pybind11.h>

namespace quarn_py {

// quarn.Plan, quarn.adf4350_plan() and quarn.dbid_name().
void bind_planner(pybind11::module_& m);

}  // namespace quarn_py

#endif
