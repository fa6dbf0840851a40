/**
 * @file
 * The MIMO tuner receiver daughterboard's driver.
 */
#ifndef INCLUDED_QUARN_DB_DORR_RX_MIMO_H
#define INCLUDED_QUARN_DB_DORR_RX_MIMO_H

#include <quarn/db_dorr_rx.h>

/**
 * The MIMO tuner receiver daughterboard: a tuner receiver that takes its
 * reference clock from the board, divided by 16.  The constructor switches
 * that clock on; exceptions from the board object pass to the caller after
 * the half-built driver has been destroyed.
 */
class QUARN_API db_dorr_rx_mimo : public db_dorr_rx {
public:
  /** A db_dorr_rx on the same arguments, with its reference clock switched on. */
  db_dorr_rx_mimo(quarn_basic_sptr quarn, int which, double first_IF, double second_IF);

  int _refclk_divisor() override;  ///< 16
};

#endif
