#include "db_kestro_adf4350.h"
#include "db_kestro_adf4350_regs.h"

namespace {

const freq_t MIN_FREQ = 137500000;   // 137.5 MHz
const freq_t MAX_FREQ = 4400000000;  // 4.4 GHz
const freq_t MIN_VCO_FREQ = 2200000000;
const freq_t PRESCALER_8_9_ABOVE = 3000000000;
const uint64_t MAX_R = 1023;  // the largest value the 10-bit R counter holds
const uint64_t MAX_INT = 0xffff;

}  // namespace

adf4350::adf4350()
  : d_regs(new adf4350_regs())
{
}

adf4350::~adf4350()
{
  delete d_regs;
}

const adf4350_regs& adf4350::registers() const
{
  return *d_regs;
}

std::string adf4350::compute_register(uint8_t addr)
{
  uint32_t data = d_regs->compute_register(addr) | addr;
  std::string bytes(4, '\0');
  bytes[0] = static_cast<char>((data >> 24) & 0xff);
  bytes[1] = static_cast<char>((data >> 16) & 0xff);
  bytes[2] = static_cast<char>((data >> 8) & 0xff);
  bytes[3] = static_cast<char>(data & 0xff);
  return bytes;
}

bool adf4350::_set_freq(freq_t freq, freq_t refclock_freq)
{
  if (freq < MIN_FREQ || freq > MAX_FREQ)
    return false;
  if (refclock_freq == 0)
    return false;

  // The prescaler choice looks at the request before any doubling; a VCO
  // doubled above 3 GHz keeps the 4/5 prescaler.
  uint8_t prescaler = 0;
  uint8_t divider_select = 0;
  uint64_t min_int_div;
  freq_t vco_freq = freq;
  if (freq > PRESCALER_8_9_ABOVE) {
    prescaler = 1;
    min_int_div = 75;
  }
  else {
    while (vco_freq < MIN_VCO_FREQ) {
      vco_freq *= 2;
      divider_select++;
    }
    min_int_div = 23;
  }

  // The smallest R from 3 up that gives an INT the prescaler allows.  The
  // whole product is formed before the one division; it stays below 2^64
  // for R up to 1023.
  const uint64_t mod = d_regs->d_mod;
  uint64_t r, n_mod, int_div;
  for (r = 3; r <= MAX_R; r++) {
    n_mod = vco_freq * mod * r / refclock_freq;
    int_div = n_mod / mod;
    if (int_div >= min_int_div)
      break;
  }
  // A reference too high for the R counter, or too low for INT's 16 bits.
  if (r > MAX_R || int_div > MAX_INT)
    return false;

  d_regs->d_prescaler = prescaler;
  d_regs->d_divider_select = divider_select;
  d_regs->d_int = static_cast<uint16_t>(int_div);
  d_regs->d_10_bit_r_counter = static_cast<uint16_t>(r);
  d_regs->d_frac = static_cast<uint16_t>((n_mod - int_div * mod) & 0xfff);
  // The band-select clock divider is 8 bits; larger sums wrap.
  d_regs->d_8_bit_band_select_clock_divider_value =
      static_cast<uint8_t>((refclock_freq / (r * 30000) + 1) & 0xff);
  return true;
}

freq_t adf4350::_get_freq(freq_t refclock_freq)
{
  uint64_t x = (uint64_t{d_regs->d_int} * d_regs->d_mod + d_regs->d_frac) * refclock_freq;
  x /= d_regs->d_mod;
  x /= d_regs->d_10_bit_r_counter;
  return x >> d_regs->d_divider_select;
}

freq_t adf4350::_get_max_freq()
{
  return MAX_FREQ;
}

freq_t adf4350::_get_min_freq()
{
  return MIN_FREQ;
}
