/**
 * @file
 * Display names of daughterboard ID codes.
 */
#ifndef INCLUDED_QUARN_QUARN_DBID_H
#define INCLUDED_QUARN_QUARN_DBID_H

#include <quarn/quarn_export.h>

#include <string>

/**
 * Display name of a daughterboard ID code, as read from its EEPROM.
 *
 * -1 means the daughterboard reported no ID ("<none>"), -2 that its EEPROM
 * contents are not valid ("<invalid EEPROM contents>").  A code with no name
 * yields "Unknown (0x....)" with the argument in hex.  Never fails; the
 * returned string belongs to the caller.
 */
QUARN_API std::string quarn_dbid_to_string(int dbid);

#endif
