/*
 * Tunes a receive daughterboard through two intermediate frequencies and sets its gain. Accepted
 * requests are rounded to a fixed step and stored; a refused one leaves the stored value alone.
 */
#include <quarn/db_dorr_rx.h>

#include <cmath>

namespace {

const double FREQ_MIN = 50e6;
const double FREQ_MAX = 860e6;
const double LO_STEP = 62.5e3;
const float GAIN_MIN = 0;
const float GAIN_MAX = 90;
const float GAIN_STEP = 1;

}  // namespace

db_dorr_rx::db_dorr_rx(quarn_basic_sptr quarn, int which, double first_IF, double second_IF)
  : db_base(quarn, which),
    d_first_IF(first_IF),
    d_second_IF(second_IF),
    d_lo_freq(0),
    d_gain(GAIN_MIN)
{
}

db_dorr_rx::~db_dorr_rx()
{
}

float db_dorr_rx::gain_min()
{
  return GAIN_MIN;
}

float db_dorr_rx::gain_max()
{
  return GAIN_MAX;
}

float db_dorr_rx::gain_db_per_step()
{
  return GAIN_STEP;
}

double db_dorr_rx::freq_min()
{
  return FREQ_MIN;
}

double db_dorr_rx::freq_max()
{
  return FREQ_MAX;
}

freq_result_t db_dorr_rx::set_freq(double target_freq)
{
  // The negated test also refuses NaN, which fails both comparisons.
  if (!(target_freq >= FREQ_MIN && target_freq <= FREQ_MAX))
    return freq_result_t{false, 0};
  double lo = std::round((target_freq + d_first_IF) / LO_STEP) * LO_STEP;
  d_lo_freq = lo;
  double tuned = lo - d_first_IF;
  // Hands the rounding error to the caller: if the wanted LO lies 20 kHz above a step, the tuned
  // centre is 20 kHz low and the result is d_second_IF minus 20 kHz.
  return freq_result_t{true, d_second_IF + (tuned - target_freq)};
}

bool db_dorr_rx::set_gain(float gain)
{
  if (!(gain >= GAIN_MIN && gain <= GAIN_MAX))
    return false;
  d_gain = std::round(gain / GAIN_STEP) * GAIN_STEP;
  return true;
}

bool db_dorr_rx::is_quadrature()
{
  return false;
}

bool db_dorr_rx::spectrum_inverted()
{
  return true;
}
