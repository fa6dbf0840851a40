#ifndef INCLUDED_QUARN_QUARN_SLOTS_H
#define INCLUDED_QUARN_QUARN_SLOTS_H

// The four daughterboard positions of the board.
static const int SLOT_TX_A = 0;
static const int SLOT_RX_A = 1;
static const int SLOT_TX_B = 2;
static const int SLOT_RX_B = 3;

#endif
