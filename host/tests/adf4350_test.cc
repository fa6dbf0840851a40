// The ADF4350 register words and the frequency planner.

#include "db_kestro_adf4350.h"
#include "db_kestro_adf4350_regs.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <vector>
#include <random>
#include <string>

namespace {

using words_t = std::array<uint32_t, 6>;

// Reaches the planner's register set, which only a driver deriving from the
// planner may touch.
class planner : public adf4350 {
public:
  // The reference is to the planner's live registers, so it shows the plan that the last
  // successful _set_freq left.
  adf4350_regs& regs() { return *d_regs; }

  // These words come through the planner and carry the register address in their low three bits;
  // raw_words() gives them without it.
  words_t words()
  {
    words_t w;
    for (uint8_t a = 0; a < 6; a++)
      w[a] = word(a);
    return w;
  }

  // Joins the four bytes, most significant first. The casts to uint8_t matter where char is
  // signed: a byte such as 0x80 would otherwise extend its sign over the higher bits.
  uint32_t word(uint8_t addr)
  {
    std::string b = compute_register(addr);
    EXPECT_EQ(b.size(), 4u);
    return uint32_t{static_cast<uint8_t>(b[0])} << 24 | uint32_t{static_cast<uint8_t>(b[1])} << 16 |
           uint32_t{static_cast<uint8_t>(b[2])} << 8 | uint32_t{static_cast<uint8_t>(b[3])};
  }
};

// Asks the register set itself, so register 4 reads 0x00800238 here and 0x0080023C from a planner.
words_t raw_words(adf4350_regs& r)
{
  words_t w;
  for (uint8_t a = 0; a < 6; a++)
    w[a] = r.compute_register(a);
  return w;
}

TEST(Adf4350Regs, ConstructorWords)
{
  adf4350_regs r;
  // The defaults can be read from the words: INT 100 << 15 is 0x00320000, MOD 4095 << 3 is 0x7FF8,
  // and R 2 << 14 is the 0x8000 in register 2.
  EXPECT_EQ(raw_words(r), (words_t{0x00320000, 0x00007FF8, 0x78008A40, 0, 0x00800238, 0x00400000}));
  for (int addr : {6, 7, 128, 255})
    EXPECT_EQ(r.compute_register(static_cast<uint8_t>(addr)), 0u) << addr;
}

// Each case changes a few fields of a new register set and compares all six words, so a field that
// lands in the wrong register shows as well. For INT 187 and FRAC 2047, 187 << 15 is 0x005D8000
// and 2047 << 3 is 0x3FF8, together 0x005DBFF8.
TEST(Adf4350Regs, FieldLayoutIncludingOverWideValues)
{
  struct layout_case {
    const char* name;
    void (*set)(adf4350_regs&);
    words_t words;
  };
  const layout_case cases[] = {
    {"INT and FRAC",
     [](adf4350_regs& r) { r.d_int = 187; r.d_frac = 2047; },
     {0x005DBFF8, 0x00007FF8, 0x78008A40, 0, 0x00800238, 0x00400000}},
    {"prescaler",
     [](adf4350_regs& r) { r.d_prescaler = 1; r.d_mod = 4095; },
     {0x00320000, 0x08007FF8, 0x78008A40, 0, 0x00800238, 0x00400000}},
    {"output divider and band select",
     [](adf4350_regs& r) { r.d_divider_select = 2; r.d_8_bit_band_select_clock_divider_value = 200; },
     {0x00320000, 0x00007FF8, 0x78008A40, 0, 0x00AC8238, 0x00400000}},
    {"R of 1024 spills into bit 24",
     [](adf4350_regs& r) { r.d_10_bit_r_counter = 1024; },
     {0x00320000, 0x00007FF8, 0x79000A40, 0, 0x00800238, 0x00400000}},
    {"every field at its largest value",
     [](adf4350_regs& r) {
       // Fields are not masked to their width but shifted and ORed. R 65535 << 14 is 0x3FFFC000,
       // which overlaps the fixed 0x78000A40 and gives 0x7FFFCA40; a sum would differ. Prescaler
       // 255 << 27 keeps just its low five bits.
       r.d_int = r.d_frac = r.d_mod = r.d_10_bit_r_counter = 65535;
       r.d_prescaler = r.d_divider_select = r.d_8_bit_band_select_clock_divider_value = 255;
     },
     {0x7FFFFFF8, 0xF807FFF8, 0x7FFFCA40, 0, 0x0FFFF238, 0x00400000}},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    adf4350_regs r;
    c.set(r);
    EXPECT_EQ(raw_words(r), c.words);
  }
}

TEST(Adf4350Regs, ShiftDropsBitsPastBit31)
{
  adf4350_regs r;
  EXPECT_EQ(r._reg_shift(0xffff, 15), 0x7fff8000u);
  // Of 0xffff only the low three bits still fit above bit 28.
  EXPECT_EQ(r._reg_shift(0xffff, 29), 0xe0000000u);
  EXPECT_EQ(r._reg_shift(1, 3), 8u);
}

// The members stand in the order of the columns in the examples file, with the six words last.
struct worked_example {
  freq_t freq, ref;
  uint8_t prescaler, divider_select;
  uint16_t r, int_div, frac;
  uint8_t band_select;
  freq_t read_back;
  words_t words;
};

// The worked examples, from the file the Python tests read too.
std::vector<worked_example> examples()
{
  std::vector<worked_example> rows;
  std::ifstream in(ADF4350_EXAMPLES);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream f(line);
    worked_example e;
    // The small fields go through unsigned because >> into a uint8_t reads one character: "1"
    // would become 49.
    unsigned prescaler, divider_select, r, int_div, frac, band_select;
    f >> e.freq >> e.ref >> prescaler >> divider_select >> r >> int_div >> frac >> band_select >>
        e.read_back;
    e.prescaler = static_cast<uint8_t>(prescaler);
    e.divider_select = static_cast<uint8_t>(divider_select);
    e.r = static_cast<uint16_t>(r);
    e.int_div = static_cast<uint16_t>(int_div);
    e.frac = static_cast<uint16_t>(frac);
    e.band_select = static_cast<uint8_t>(band_select);
    // std::hex stays set on the stream, but each line gets a stream of its own, so the next row's
    // decimals are not affected.
    for (uint32_t& w : e.words)
      f >> std::hex >> w;
    // Reading the last word may set eof, which is no error; fail() is set only when a column is
    // missing or malformed.
    EXPECT_FALSE(f.fail()) << line;
    rows.push_back(e);
  }
  return rows;
}

TEST(Adf4350, WorkedExamples)
{
  int row = 0;
  const std::vector<worked_example> rows = examples();
  // Without this count, a file that did not open would give no rows and the test would pass
  // unchecked.
  ASSERT_EQ(rows.size(), 13u);
  for (const worked_example& e : rows) {
    SCOPED_TRACE("row " + std::to_string(++row));
    planner p;
    ASSERT_TRUE(p._set_freq(e.freq, e.ref));
    adf4350_regs& r = p.regs();
    EXPECT_EQ(r.d_prescaler, e.prescaler);
    EXPECT_EQ(r.d_divider_select, e.divider_select);
    EXPECT_EQ(r.d_10_bit_r_counter, e.r);
    EXPECT_EQ(r.d_int, e.int_div);
    EXPECT_EQ(r.d_frac, e.frac);
    EXPECT_EQ(r.d_mod, 4095);
    EXPECT_EQ(r.d_8_bit_band_select_clock_divider_value, e.band_select);
    EXPECT_EQ(p.words(), e.words);
    EXPECT_EQ(p._get_freq(e.ref), e.read_back);
  }
}

TEST(Adf4350, NewPlannerAndFixedWords)
{
  planner p;
  EXPECT_EQ(p.words(), (words_t{0x00320000, 0x00007FF9, 0x78008A42, 0x00000003, 0x0080023C, 0x00400005}));
  // INT 100, FRAC 0 and R 2 give 64 MHz * 100 / 2 = 3.2 GHz.
  EXPECT_EQ(p._get_freq(64000000), 3200000000u);
  // An address without a register gives just the address. The explicit length is needed because
  // the strings begin with zero bytes.
  EXPECT_EQ(p.compute_register(7), std::string("\0\0\0\x07", 4));
  EXPECT_EQ(p.compute_register(255), std::string("\0\0\0\xff", 4));
  EXPECT_EQ(p._get_min_freq(), 137500000u);
  EXPECT_EQ(p._get_max_freq(), 4400000000u);
  ASSERT_TRUE(p._set_freq(1234567890, 64000000));
  // Tuning must leave registers 3 and 5 as they were constructed.
  EXPECT_EQ(p.word(3), 0x00000003u);
  EXPECT_EQ(p.word(5), 0x00400005u);
}

// A rejected request leaves the previous plan (or the constructor's) alone.
TEST(Adf4350, RejectedRequestsChangeNothing)
{
  struct reject_case {
    const char* name;
    freq_t freq, ref;
  };
  // The reference cases follow from INT = VCO * R / reference. With 100 kHz, R 3 already gives
  // 90000, over 65535; with 61 GHz, the 75 needed above 3 GHz would take R 1040, over 1023.
  const reject_case cases[] = {
    {"below the range", 137499999, 64000000},
    {"above the range", 4400000001, 64000000},
    {"zero frequency", 0, 64000000},
    {"zero reference", 1000000000, 0},
    {"reference too low for a 16-bit INT", 3000000000, 100000},
    {"reference too high for the 10-bit R counter", 4400000000, 61000000000},
    {"reference far too high", 4400000000, UINT64_C(1) << 40},
  };
  for (const reject_case& c : cases) {
    SCOPED_TRACE(c.name);
    planner fresh;
    words_t before = fresh.words();
    EXPECT_FALSE(fresh._set_freq(c.freq, c.ref));
    EXPECT_EQ(fresh.words(), before);

    planner p;
    ASSERT_TRUE(p._set_freq(1000000000, 64000000));
    before = p.words();
    EXPECT_FALSE(p._set_freq(c.freq, c.ref));
    EXPECT_EQ(p.words(), before);
    // 4 GHz * 3 / 64 MHz is 187.5, so INT is 187 and FRAC 2047.5 cut to 2047; the way back then
    // falls 652 Hz short of 1 GHz.
    EXPECT_EQ(p._get_freq(64000000), 999999348u);
  }
}

// The edges of the references a board may have: the lowest still fits INT
// in 16 bits at the top of the range, the highest still fits R in 10 bits.
TEST(Adf4350, ReferenceRangeEdges)
{
  planner p;
  // 4.4 GHz * 3 / 202 kHz is 65346.5, just inside 16 bits.
  ASSERT_TRUE(p._set_freq(4400000000, 202000));
  EXPECT_EQ(p.regs().d_10_bit_r_counter, 3);
  EXPECT_EQ(p.regs().d_int, 65346);

  // One hertz over 3 GHz raises the minimum INT from 23 to 75, and R must reach 1000 to give it.
  ASSERT_TRUE(p._set_freq(3000000001, 40000000000));
  EXPECT_EQ(p.regs().d_10_bit_r_counter, 1000);
  EXPECT_EQ(p.regs().d_int, 75);

  // The R search starts again at 3 on every call.
  ASSERT_TRUE(p._set_freq(2200000000, 64000000));
  EXPECT_EQ(p.regs().d_10_bit_r_counter, 3);

  // Even the lowest VCO, 2.2 GHz, gives INT 103 with R 3, so R never has to grow in this sweep.
  for (freq_t f = 137500000; f <= 4400000000; f += 7777777) {
    ASSERT_TRUE(p._set_freq(f, 64000000)) << f;
    EXPECT_EQ(p.regs().d_10_bit_r_counter, 3) << f;
    EXPECT_EQ(p.regs().d_8_bit_band_select_clock_divider_value, 200) << f;
  }
}

TEST(Adf4350, PropertiesOverRandomRequests)
{
  // The fixed seed makes the generator's sequence the same on each run.
  std::mt19937_64 rng(20261220);
  std::uniform_int_distribution<freq_t> freq(137500000, 4400000000);
  std::uniform_int_distribution<freq_t> ref(202000, 40000000000);
  planner p;
  for (int i = 0; i < 200000; i++) {
    freq_t f = freq(rng);
    // Half of the references drawn on a log-ish scale, so low ones are common.
    freq_t rf = (i % 2) ? ref(rng) : 202000 + (ref(rng) >> (rng() % 18));
    ASSERT_TRUE(p._set_freq(f, rf)) << f << " " << rf;
    const adf4350_regs& r = p.regs();
    // The limit goes by the requested frequency, not the VCO: 1 GHz runs the VCO at 4 GHz and
    // still needs only 23.
    const unsigned min_int = f > 3000000000 ? 75 : 23;
    ASSERT_GE(r.d_10_bit_r_counter, 3) << f << " " << rf;
    ASSERT_LE(r.d_10_bit_r_counter, 1023) << f << " " << rf;
    ASSERT_GE(r.d_int, min_int) << f << " " << rf;
    // FRAC counts in 4095ths, so 4095 would be a whole step that belongs in INT.
    ASSERT_LT(r.d_frac, 4095) << f << " " << rf;
    ASSERT_EQ(r.d_prescaler, f > 3000000000 ? 1 : 0);
    // R is the smallest from 3 up that reaches the minimum INT.
    if (r.d_10_bit_r_counter > 3) {
      freq_t vco = f << r.d_divider_select;
      uint64_t r_less = r.d_10_bit_r_counter - 1;
      // This is the INT that the next smaller R would have given. At R 3 there is none to try, as
      // the search begins there.
      ASSERT_LT(vco * 4095 * r_less / rf / 4095, min_int) << f << " " << rf;
    }
    freq_t back = p._get_freq(rf);
    // INT and FRAC are rounded down, so the tuned frequency may fall short of the request but
    // never pass it.
    ASSERT_LE(back, f) << f << " " << rf;
    freq_t vco = f << r.d_divider_select;
    // The VCO covers one octave, and the divider select is the shift that brings the request into
    // it: 137.5 MHz << 4 is 2.2 GHz.
    ASSERT_GE(vco, 2200000000u);
    ASSERT_LE(vco, 4400000000u);
  }
}

}  // namespace
