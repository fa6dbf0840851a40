/**
 * @file
 * The four daughterboard positions of the board.
 */
#ifndef INCLUDED_QUARN_QUARN_SLOTS_H
#define INCLUDED_QUARN_QUARN_SLOTS_H

static const int SLOT_TX_A = 0;  ///< transmit side A
static const int SLOT_RX_A = 1;  ///< receive side A
static const int SLOT_TX_B = 2;  ///< transmit side B
static const int SLOT_RX_B = 3;  ///< receive side B

#endif
