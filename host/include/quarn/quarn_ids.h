/**
 * @file
 * The USB identities that quarn_quarn_p() and quarn_fx2_p() recognise.
 */
#ifndef INCLUDED_QUARN_QUARN_IDS_H
#define INCLUDED_QUARN_QUARN_IDS_H

#include <cstdint>

static const uint16_t QUARN_VENDOR_ID = 0x1209;   ///< the board's vendor ID
static const uint16_t QUARN_PRODUCT_ID = 0x0001;  ///< the board's product ID
static const uint16_t FX2_VENDOR_ID = 0x04b4;     ///< an FX2 controller without firmware: vendor ID
static const uint16_t FX2_PRODUCT_ID = 0x8613;    ///< and product ID

#endif
