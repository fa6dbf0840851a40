#include "gap_report.h"

#include <quarn/fusb.h>

namespace board_tool {

gap_report::gap_report(const fusb_ephandle& ep, const char* what, const char* cause,
                       const char* loss, progress& prog)
  : d_ep(ep), d_what(what), d_cause(cause), d_loss(loss), d_prog(prog)
{
}

uint64_t gap_report::update(uint64_t reached)
{
  d_reached = reached;
  fusb_gap_spans g = fusb_sysconfig::stream_gap_spans(&d_ep).before(reached);
  uint64_t fresh = g.count - d_met;
  d_met = g.count;
  emit(g, false);
  return fresh;
}

void gap_report::finish()
{
  emit(fusb_sysconfig::stream_gap_spans(&d_ep).before(d_reached), true);
  flush_held();
}

// "at byte N, caught up at byte M", or where it began when it has not ended.
std::string gap_report::span_text(const fusb_gap_span& s) const
{
  return "at byte " + std::to_string(s.start) +
         (s.open() ? ", not caught up by the end" : ", caught up at byte " + std::to_string(s.end));
}

// The lines of the gaps met and not yet told; a gap still open waits for
// its end, unless the run is over.
void gap_report::emit(const fusb_gap_spans& g, bool at_end)
{
  if (d_done == g.count && d_held == 0)
    return;
  double now = seconds_now();
  if (now - d_window >= 1.0) {
    flush_held();
    d_window = now;
    d_lines = 0;
  }
  for (; d_done < g.count; d_done++) {
    if (!g.settled(d_done, at_end))
      break;
    const fusb_gap_span* s = g.span(d_done);
    if (s && d_held == 0 && d_lines < LINES_PER_SECOND) {
      d_prog.message("%s %s (%s%s%s %s)", d_what, span_text(*s).c_str(), d_cause ? d_cause : "",
                     d_cause ? "; " : "", d_loss, s->open() ? "from there on" : "in between");
      d_lines++;
    }
    else {
      d_held++;
      d_held_last = s ? span_text(*s) : std::string();
    }
  }
}

void gap_report::flush_held()
{
  if (d_held == 0)
    return;
  if (!d_held_last.empty())
    d_prog.message("%llu more %ss, the last %s", static_cast<unsigned long long>(d_held), d_what,
                   d_held_last.c_str());
  else
    d_prog.message("%llu more %ss", static_cast<unsigned long long>(d_held), d_what);
  d_held = 0;
  d_lines++;
}

std::string gap_report::summary() const
{
  if (d_met == 0)
    return std::string();
  return ", " + std::to_string(d_met) + " " + d_what + (d_met == 1 ? "" : "s");
}

}  // namespace board_tool
