// The access hint as the board tools print it, a line each after `prefix`:
// which lines depends on whether this machine has the udev rules.
#ifndef INCLUDED_ACCESS_HINT_TEST_H
#define INCLUDED_ACCESS_HINT_TEST_H

#include <quarn/quarn_prims.h>

#include <string>

inline std::string hint_lines(const std::string& prefix)
{
  std::string out;
  for (const std::string& line : quarn_access_hint())
    out += prefix + line + "\n";
  return out;
}

#endif
