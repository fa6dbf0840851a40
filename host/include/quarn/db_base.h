#ifndef INCLUDED_QUARN_DB_BASE_H
#define INCLUDED_QUARN_DB_BASE_H

#include <quarn/quarn_export.h>

#include <boost/shared_ptr.hpp>

#include <string>

class quarn_basic;
typedef boost::shared_ptr<quarn_basic> quarn_basic_sptr;

struct freq_result_t {
  bool ok;               // whether the frequency was set
  double baseband_freq;  // where the wanted frequency lands at baseband
};

/*
 * Root of the daughterboard drivers.  A driver is built on the shared board
 * object and the slot it sits in (SLOT_TX_A .. SLOT_RX_B); it keeps its own
 * reference to the board for as long as it lives.
 *
 * The operations below that have a body here describe a board without the
 * feature: they do nothing and return false, except where noted.
 */
class QUARN_API db_base {
public:
  db_base(quarn_basic_sptr quarn, int which);

protected:
  // The daughterboard's reference clock: master clock / _refclk_divisor().
  virtual double _refclk_freq();

public:
  // Divisor of the master clock for this daughterboard's reference; 1.
  virtual int _refclk_divisor();

  virtual ~db_base();

protected:
  // Switches the reference clock off if this driver switched it on.
  // Called once by the destructor at the latest; later calls do nothing.
  virtual void shutdown();

public:
  virtual float gain_min() = 0;
  virtual float gain_max() = 0;
  virtual float gain_db_per_step() = 0;
  virtual double freq_min() = 0;
  virtual double freq_max() = 0;
  virtual freq_result_t set_freq(double target_freq) = 0;
  virtual bool set_gain(float gain) = 0;
  virtual bool is_quadrature() = 0;
  virtual bool i_and_q_swapped();      // false
  virtual bool spectrum_inverted() = 0;
  virtual bool set_enable(bool on);
  virtual bool set_auto_tr(bool on);
  virtual bool select_rx_antenna(int which_antenna);   // true for antenna 0
  virtual bool select_rx_antenna(const std::string& which_antenna);  // true for "RX"
  virtual bool set_bw(float bw);

  quarn_basic_sptr quarn() const { return d_quarn; }
  int which() const { return d_which; }

protected:
  // Asks the board to switch this slot's reference clock on or off, divided
  // by _refclk_divisor() of the most derived driver.
  void _enable_refclk(bool enable);

  quarn_basic_sptr d_quarn;
  int d_which;

private:
  bool d_refclk_on;
  bool d_is_shutdown;

  db_base(const db_base&);
  db_base& operator=(const db_base&);
};

#endif
