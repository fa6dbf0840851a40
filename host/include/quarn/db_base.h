/**
 * @file
 * The root of the daughterboard drivers, and the types they share.
 */
#ifndef INCLUDED_QUARN_DB_BASE_H
#define INCLUDED_QUARN_DB_BASE_H

#include <quarn/quarn_export.h>

#include <boost/shared_ptr.hpp>

#include <string>

class quarn_basic;
/** The board object, shared by the daughterboard drivers on it. */
typedef boost::shared_ptr<quarn_basic> quarn_basic_sptr;

/** What set_freq() did. */
struct freq_result_t {
  bool ok;               ///< whether the frequency was set
  double baseband_freq;  ///< where the wanted frequency lands at baseband
};

/**
 * Root of the daughterboard drivers.  A driver is built on the shared board
 * object and the slot it sits in (SLOT_TX_A to SLOT_RX_B); it keeps its own
 * reference to the board for as long as it lives.
 *
 * The operations below that have a body here describe a board without the
 * feature: they do nothing and return false, except where noted.
 */
class QUARN_API db_base {
public:
  /** A driver for the daughterboard in slot `which` of board `quarn`. */
  db_base(quarn_basic_sptr quarn, int which);

protected:
  /** The daughterboard's reference clock: master clock / _refclk_divisor(). */
  virtual double _refclk_freq();

public:
  /** Divisor of the master clock for this daughterboard's reference; 1. */
  virtual int _refclk_divisor();

  /** Calls shutdown(); an exception from it is swallowed. */
  virtual ~db_base();

protected:
  /**
   * Switches the reference clock off if this driver switched it on.
   * Called once by the destructor at the latest; later calls do nothing.
   */
  virtual void shutdown();

public:
  /** The smallest gain in dB. */
  virtual float gain_min() = 0;
  /** The largest gain in dB. */
  virtual float gain_max() = 0;
  /** The gain step in dB. */
  virtual float gain_db_per_step() = 0;
  /** The lowest frequency it tunes to, in Hz. */
  virtual double freq_min() = 0;
  /** The highest frequency it tunes to, in Hz. */
  virtual double freq_max() = 0;
  /** Tunes to `target_freq` Hz. */
  virtual freq_result_t set_freq(double target_freq) = 0;
  /** Sets the gain to `gain` dB; false when it cannot. */
  virtual bool set_gain(float gain) = 0;
  /** True when it delivers I and Q, false for a real signal. */
  virtual bool is_quadrature() = 0;
  /** Whether I and Q come swapped; false. */
  virtual bool i_and_q_swapped();
  /** Whether the spectrum comes inverted. */
  virtual bool spectrum_inverted() = 0;
  /** Switches the daughterboard on or off. */
  virtual bool set_enable(bool on);
  /** Switches automatic transmit/receive switching on or off. */
  virtual bool set_auto_tr(bool on);
  /** Selects receive antenna number `which_antenna`; true for antenna 0. */
  virtual bool select_rx_antenna(int which_antenna);
  /** Selects the receive antenna by name; true for "RX". */
  virtual bool select_rx_antenna(const std::string& which_antenna);
  /** Sets the bandwidth to `bw` Hz. */
  virtual bool set_bw(float bw);

  /** The board object. */
  quarn_basic_sptr quarn() const { return d_quarn; }
  /** The slot, SLOT_TX_A to SLOT_RX_B. */
  int which() const { return d_which; }

protected:
  /**
   * Asks the board to switch this slot's reference clock on or off, divided
   * by _refclk_divisor() of the most derived driver.
   */
  void _enable_refclk(bool enable);

  quarn_basic_sptr d_quarn;  ///< the board object
  int d_which;               ///< the slot

private:
  bool d_refclk_on;
  bool d_is_shutdown;

  db_base(const db_base&);
  db_base& operator=(const db_base&);
};

#endif
