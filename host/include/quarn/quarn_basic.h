/**
 * @file
 * The board control object.
 */
#ifndef INCLUDED_QUARN_QUARN_BASIC_H
#define INCLUDED_QUARN_QUARN_BASIC_H

#include <quarn/quarn_export.h>

/**
 * The board control object that daughterboard drivers share.  It owns the
 * board-wide settings the daughterboards depend on; here, the reference
 * clock that the board feeds to each of the four daughterboard slots.
 */
class QUARN_API quarn_basic {
public:
  /** A slot's reference clock. */
  struct refclk_setting {
    bool enabled;  ///< whether it runs
    int divisor;   ///< master clock / divisor is the daughterboard's reference
  };

  /** `master_clock_freq`: the board's master clock in hertz. */
  explicit quarn_basic(double master_clock_freq = 64e6);
  /** Nothing to release. */
  virtual ~quarn_basic();

  /** The board's master clock in hertz. */
  double master_clock_freq() const;

  /**
   * Switches the reference clock of daughterboard slot `slot` (SLOT_TX_A to
   * SLOT_RX_B) on or off; when on, it runs at the master clock divided by
   * `divisor`.  Returns false, changing nothing, for a slot outside 0..3 or
   * an enabling divisor below 1.  Virtual so that a board with a real path
   * to the hardware (or a test) can take it over.
   */
  virtual bool set_refclk(int slot, bool enable, int divisor);

  /**
   * The last accepted setting of `slot`; all slots start off with divisor 0.
   * A slot outside 0..3 reads as off.
   */
  refclk_setting refclk(int slot) const;

private:
  static const int NSLOTS = 4;

  double d_master_clock_freq;
  refclk_setting d_refclk[NSLOTS];

  quarn_basic(const quarn_basic&);
  quarn_basic& operator=(const quarn_basic&);
};

#endif
