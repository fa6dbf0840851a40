#include "gap_report.h"

#include <quarn/quarn_stream.h>

namespace board_tool {

gap_report::gap_report(quarn_stream& s, const char* what, const char* cause, const char* loss,
                       progress& prog)
  : d_stream(s), d_what(what), d_cause(cause), d_loss(loss), d_prog(prog)
{
}

uint64_t gap_report::update()
{
  uint64_t met = d_stream.gaps_met().count;
  uint64_t fresh = met - d_met;
  d_met = met;
  emit(false);
  return fresh;
}

void gap_report::finish()
{
  d_met = d_stream.gaps_met().count;
  emit(true);
  flush_held();
}

// "at byte N, caught up at byte M", or where it began when it has not ended.
std::string gap_report::span_text(const fusb_gap_span& s) const
{
  return "at byte " + std::to_string(s.start) +
         (s.open() ? ", not caught up by the end" : ", caught up at byte " + std::to_string(s.end));
}

// The lines of the gaps met and settled; a gap still open waits for its
// end, unless the run is over.
void gap_report::emit(bool at_end)
{
  quarn_stream::settled_gap g;
  bool fresh = d_stream.next_settled(&g, at_end);
  if (!fresh && d_held == 0)
    return;
  double now = seconds_now();
  if (now - d_window >= 1.0) {
    flush_held();
    d_window = now;
    d_lines = 0;
  }
  for (; fresh; fresh = d_stream.next_settled(&g, at_end)) {
    if (g.kept && d_held == 0 && d_lines < LINES_PER_SECOND) {
      d_prog.message("%s %s (%s%s%s %s)", d_what, span_text(g.span).c_str(),
                     d_cause ? d_cause : "", d_cause ? "; " : "", d_loss,
                     g.span.open() ? "from there on" : "in between");
      d_lines++;
    }
    else {
      d_held++;
      d_held_last = g.kept ? span_text(g.span) : std::string();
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
