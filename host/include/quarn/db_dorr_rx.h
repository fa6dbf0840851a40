/**
 * @file
 * The tuner receiver daughterboard's driver.
 */
#ifndef INCLUDED_QUARN_DB_DORR_RX_H
#define INCLUDED_QUARN_DB_DORR_RX_H

#include <quarn/db_base.h>

/**
 * The tuner receiver daughterboard: a single-conversion-to-IF tuner
 * (50 to 860 MHz) whose high-side local oscillator moves the wanted
 * frequency to `first_IF`, followed by a second conversion to `second_IF`,
 * the frequency that reaches the board's sampler.  The LO tunes in steps of
 * 62.5 kHz; gain runs from 0 to 90 dB in 1 dB steps.
 */
class QUARN_API db_dorr_rx : public db_base {
public:
  /** The driver of the tuner in slot `which`, with its two IFs in Hz. */
  db_dorr_rx(quarn_basic_sptr quarn, int which, double first_IF, double second_IF);
  /** Destroys the db_base part. */
  virtual ~db_dorr_rx();

  float gain_min() override;          ///< 0 dB
  float gain_max() override;          ///< 90 dB
  float gain_db_per_step() override;  ///< 1 dB
  double freq_min() override;         ///< 50 MHz
  double freq_max() override;         ///< 860 MHz

  /**
   * Tunes to the LO step nearest `target_freq + first_IF`.  `ok` is false,
   * changing nothing, outside freq_min()..freq_max().  `baseband_freq` is
   * where the target lands: second_IF plus the tuning error.
   */
  freq_result_t set_freq(double target_freq) override;

  /**
   * False, changing nothing, outside gain_min()..gain_max(); rounds to the
   * nearest step.
   */
  bool set_gain(float gain) override;

  bool is_quadrature() override;       ///< false: the tuner delivers a real IF
  bool spectrum_inverted() override;   ///< true: high-side LO

  double first_IF() const { return d_first_IF; }    ///< the first IF in Hz
  double second_IF() const { return d_second_IF; }  ///< the second IF in Hz
  double lo_freq() const { return d_lo_freq; }      ///< the LO in Hz; 0 until tuned
  float gain() const { return d_gain; }             ///< the gain in dB

private:
  double d_first_IF;
  double d_second_IF;
  double d_lo_freq;
  float d_gain;
};

#endif
