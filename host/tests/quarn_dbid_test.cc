/*
 * Checks the text that quarn_dbid_to_string gives for a daughterboard code, over the whole 16-bit
 * range and at chosen ints outside it. The first test compares a table of named codes, then uses
 * the set of those codes to sweep the rest of the range for the "Unknown" form. The second takes
 * negative codes, neighbours of named ones and values wider than 16 bits.
 */
#include <quarn/quarn_dbid.h>

#include <gtest/gtest.h>

#include <set>

namespace {

struct dbid_case {
  int dbid;
  const char* name;
};

TEST(QuarnDbid, EveryNamedCode)
{
  const dbid_case rows[] = {
    {0x0000, "Nolo Tx"}, {0x0001, "Nolo Rx"}, {0x0002, "Sarvo Rx"},
    {0x0003, "Dorr Rx"}, {0x0004, "Tolva 400 Rx"}, {0x0005, "Tolva 900 Rx"},
    {0x0006, "Tolva 1200 Rx"}, {0x0007, "Tolva 2400 Rx"}, {0x0008, "Tolva 400 Tx"},
    {0x0009, "Tolva 900 Tx"}, {0x000a, "Tolva 1200 Tx"}, {0x000b, "Tolva 2400 Tx"},
    {0x000c, "Dorr Rx Rev 2"}, {0x000d, "Sarvo Rx ClkMod"}, {0x000e, "Umbo Tx"},
    {0x000f, "Umbo Rx"},
    {0x0014, "Tolva 400 Rx MIMO A"}, {0x0015, "Tolva 900 Rx MIMO A"},
    {0x0016, "Tolva 1200 Rx MIMO A"}, {0x0017, "Tolva 2400 Rx MIMO A"},
    {0x0018, "Tolva 400 Tx MIMO A"}, {0x0019, "Tolva 900 Tx MIMO A"},
    {0x001a, "Tolva 1200 Tx MIMO A"}, {0x001b, "Tolva 2400 Tx MIMO A"},
    {0x0024, "Tolva 400 Rx MIMO B"}, {0x0025, "Tolva 900 Rx MIMO B"},
    {0x0026, "Tolva 1200 Rx MIMO B"}, {0x0027, "Tolva 2400 Rx MIMO B"},
    {0x0028, "Tolva 400 Tx MIMO B"}, {0x0029, "Tolva 900 Tx MIMO B"},
    {0x002a, "Tolva 1200 Tx MIMO B"}, {0x002b, "Tolva 2400 Tx MIMO B"},
    {0x002c, "Tolva 2200 Rx MIMO B"}, {0x002d, "Tolva 2200 Tx MIMO B"},
    {0x0030, "Tolva 1800 Rx"}, {0x0031, "Tolva 1800 Tx"},
    {0x0032, "Tolva 1800 Rx MIMO A"}, {0x0033, "Tolva 1800 Tx MIMO A"},
    {0x0034, "Tolva 1800 Rx MIMO B"}, {0x0035, "Tolva 1800 Tx MIMO B"},
    {0x0040, "Dorr Rx Rev 3"}, {0x0041, "Pyke A"}, {0x0042, "Pyke B"},
    {0x0043, "Dorr Rx MIMO"}, {0x0044, "Dorr Rx Rev 2 MIMO"},
    {0x0045, "Dorr Rx Rev 3 MIMO"},
    {0x0050, "Marlo LO TX"}, {0x0051, "Marlo LO RX"},
    {0x0052, "Kestro TX"}, {0x0053, "Kestro RX"},
    {0x0060, "Zarn Tx"}, {0x0061, "Zarn Rx"}, {0x0070, "Quisto Rx"},
    {0xfffe, "Prototype Tx"}, {0xffff, "Prototype Rx"},
  };
  // Collects the codes of the table so that the sweep below can skip them; a code that gains a
  // name but no row here fails in that sweep.
  std::set<int> named;
  for (const dbid_case& row : rows) {
    // The trace shows the code in decimal: a failure at 0x0014 reads 20.
    SCOPED_TRACE(row.dbid);
    EXPECT_EQ(quarn_dbid_to_string(row.dbid), row.name);
    named.insert(row.dbid);
  }
  // Every other 16-bit code is unknown, gaps included.
  for (int code = 0; code <= 0xffff; code++) {
    if (named.count(code))
      continue;
    char expected[32];
    // At least four hex digits, zero-padded: 0x10 gives "Unknown (0x0010)".
    snprintf(expected, sizeof(expected), "Unknown (0x%04x)", code);
    // Stops at the first mismatch, as one wrong format would otherwise fail for tens of thousands
    // of codes.
    ASSERT_EQ(quarn_dbid_to_string(code), expected) << code;
  }
}

TEST(QuarnDbid, SpecialAndOutOfRangeCodes)
{
  // The low 16 bits of -1 and -2 are 0xffff and 0xfffe, both named codes, yet each must give its
  // own special text.
  const dbid_case cases[] = {
    {-1, "<none>"},
    {-2, "<invalid EEPROM contents>"},
    {0x0010, "Unknown (0x0010)"},
    {0x006f, "Unknown (0x006f)"},
    {0x0071, "Unknown (0x0071)"},
    {0xfffd, "Unknown (0xfffd)"},
    // Whole-int comparison: low 16 bits of a named code are not enough.
    {0x10000, "Unknown (0x10000)"},
    {0x1fffe, "Unknown (0x1fffe)"},
    {-3, "Unknown (0xfffffffd)"},
    {-9, "Unknown (0xfffffff7)"},
    {-65536, "Unknown (0xffff0000)"},
    {INT32_MIN, "Unknown (0x80000000)"},
    {INT32_MAX, "Unknown (0x7fffffff)"},
  };
  for (const dbid_case& c : cases) {
    SCOPED_TRACE(c.dbid);
    EXPECT_EQ(quarn_dbid_to_string(c.dbid), c.name);
  }
}

}  // namespace
