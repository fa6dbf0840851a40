/*
 * Holds the master clock frequency and one reference clock setting per slot, in memory only.
 * Setting a slot out of range changes nothing and returns false; reading one gives the disabled
 * default.
 */
#include <quarn/quarn_basic.h>

quarn_basic::quarn_basic(double master_clock_freq)
  : d_master_clock_freq(master_clock_freq)
{
  for (refclk_setting& s : d_refclk)
    s = refclk_setting{false, 0};
}

quarn_basic::~quarn_basic()
{
}

double quarn_basic::master_clock_freq() const
{
  return d_master_clock_freq;
}

bool quarn_basic::set_refclk(int slot, bool enable, int divisor)
{
  if (slot < 0 || slot >= NSLOTS)
    return false;
  // Disabling takes any divisor, even 0, and stores it.
  if (enable && divisor < 1)
    return false;
  d_refclk[slot] = refclk_setting{enable, divisor};
  return true;
}

quarn_basic::refclk_setting quarn_basic::refclk(int slot) const
{
  if (slot < 0 || slot >= NSLOTS)
    return refclk_setting{false, 0};
  return d_refclk[slot];
}
