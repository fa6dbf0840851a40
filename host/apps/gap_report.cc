#include "gap_report.h"

#include <quarn/fusb.h>

namespace board_tool {

gap_report::gap_report(const fusb_ephandle& ep, const char* what, const char* why,
                       progress& prog)
  : d_ep(ep), d_what(what), d_why(why), d_prog(prog)
{
}

uint64_t gap_report::update(uint64_t reached)
{
  fusb_gaps g = fusb_sysconfig::stream_gaps(&d_ep).before(reached);
  uint64_t fresh = g.count - d_seen;
  if (fresh == 0 && d_held == 0)
    return 0;
  double now = seconds_now();
  if (now - d_window >= 1.0) {
    flush_held();
    d_window = now;
    d_lines = 0;
  }
  // places holds gap 0 and then the latest ones, up to the count.
  uint64_t latest_from = g.count - (g.places.size() - 1);
  for (uint64_t k = d_seen; k < g.count; k++) {
    bool placed = k == 0 || k >= latest_from;
    uint64_t place = k == 0 ? g.places[0] : placed ? g.places[1 + (k - latest_from)] : 0;
    if (placed && d_held == 0 && d_lines < LINES_PER_SECOND) {
      d_prog.message("%s at byte %llu (%s)", d_what, static_cast<unsigned long long>(place), d_why);
      d_lines++;
    }
    else {
      d_held++;
      d_held_last = place;
      d_held_placed = placed;
    }
  }
  d_seen = g.count;
  return fresh;
}

void gap_report::finish()
{
  flush_held();
}

void gap_report::flush_held()
{
  if (d_held == 0)
    return;
  if (d_held_placed)
    d_prog.message("%llu more %ss, the last at byte %llu", static_cast<unsigned long long>(d_held),
                   d_what, static_cast<unsigned long long>(d_held_last));
  else
    d_prog.message("%llu more %ss", static_cast<unsigned long long>(d_held), d_what);
  d_held = 0;
  d_lines++;
}

std::string gap_report::summary() const
{
  if (d_seen == 0)
    return std::string();
  return ", " + std::to_string(d_seen) + " " + d_what + (d_seen == 1 ? "" : "s");
}

}  // namespace board_tool
