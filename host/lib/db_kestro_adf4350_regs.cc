/*
 * Holds the ADF4350 settings and packs them into 32-bit register words. The s_ constants are the
 * same for every instance, while the d_ members carry the frequency plan that adf4350::_set_freq
 * writes. Words are built afresh on each call, so one computed before a retune is stale. They come
 * back with the low three bits clear, where adf4350::compute_register ORs in the address.
 */
#include "db_kestro_adf4350_regs.h"

const uint16_t adf4350_regs::s_phase = 0;
const uint8_t adf4350_regs::s_low_noise_and_low_spur_modes = 3;
const uint8_t adf4350_regs::s_muxout = 6;
const uint8_t adf4350_regs::s_reference_doubler = 0;
const uint8_t adf4350_regs::s_rdiv2 = 0;
const uint8_t adf4350_regs::s_double_buff = 0;
// Four bits wide, from bit 9 up to s_double_buff at bit 13, so 15 is the largest value that fits.
const uint8_t adf4350_regs::s_charge_pump_setting = 5;
const uint8_t adf4350_regs::s_ldf = 0;
const uint8_t adf4350_regs::s_ldp = 0;
const uint8_t adf4350_regs::s_pd_polarity = 1;
const uint8_t adf4350_regs::s_power_down = 0;
const uint8_t adf4350_regs::s_cp_three_state = 0;
const uint8_t adf4350_regs::s_counter_reset = 0;
const uint8_t adf4350_regs::s_csr = 0;
const uint8_t adf4350_regs::s_clk_div_mode = 0;
const uint16_t adf4350_regs::s_12_bit_clock_divider_value = 0;
const uint8_t adf4350_regs::s_feedback_select = 1;
const uint8_t adf4350_regs::s_vco_power_down = 0;
const uint8_t adf4350_regs::s_mtld = 0;
const uint8_t adf4350_regs::s_aux_output_select = 1;
const uint8_t adf4350_regs::s_aux_output_enable = 0;
const uint8_t adf4350_regs::s_aux_output_power = 0;
const uint8_t adf4350_regs::s_rf_output_enable = 1;
const uint8_t adf4350_regs::s_output_power = 3;
const uint8_t adf4350_regs::s_ld_pin_mode = 1;

// d_spi_enable and d_spi_format are left for a board driver to fill.
adf4350_regs::adf4350_regs()
  : d_int(100),
    d_frac(0),
    d_prescaler(0),
    d_mod(4095),
    d_10_bit_r_counter(2),
    d_divider_select(0),
    d_8_bit_band_select_clock_divider_value(0)
{
}

adf4350_regs::~adf4350_regs()
{
}

// The uint32_t parameter widens the 8-bit and 16-bit fields first, so the shift is done in
// unsigned 32-bit arithmetic.
uint32_t adf4350_regs::_reg_shift(uint32_t data, uint32_t shift)
{
  return data << shift;
}

// Shifts are the positions of each field's lowest bit in the data sheet's
// register map.  Nothing is masked: an over-wide value spills into the
// field above it.
uint32_t adf4350_regs::compute_register(uint8_t addr)
{
  uint32_t data = 0;
  switch (addr) {
  case 0:
    // With the constructor's d_int of 100 and d_frac of 0 this gives 100 << 15, or 0x320000.
    data = _reg_shift(d_int, 15)
         | _reg_shift(d_frac, 3);
    break;
  case 1:
    data = _reg_shift(d_prescaler, 27)
         | _reg_shift(s_phase, 15)
         | _reg_shift(d_mod, 3);
    break;
  case 2:
    // The R counter fills bits 14 to 23; _set_freq stops at 1023, so it stays clear of s_rdiv2 at
    // bit 24.
    data = _reg_shift(s_low_noise_and_low_spur_modes, 29)
         | _reg_shift(s_muxout, 26)
         | _reg_shift(s_reference_doubler, 25)
         | _reg_shift(s_rdiv2, 24)
         | _reg_shift(d_10_bit_r_counter, 14)
         | _reg_shift(s_double_buff, 13)
         | _reg_shift(s_charge_pump_setting, 9)
         | _reg_shift(s_ldf, 8)
         | _reg_shift(s_ldp, 7)
         | _reg_shift(s_pd_polarity, 6)
         | _reg_shift(s_power_down, 5)
         | _reg_shift(s_cp_three_state, 4)
         | _reg_shift(s_counter_reset, 3);
    break;
  case 3:
    data = _reg_shift(s_csr, 18)
         | _reg_shift(s_clk_div_mode, 15)
         | _reg_shift(s_12_bit_clock_divider_value, 3);
    break;
  case 4:
    // d_divider_select is an exponent: 137.5 MHz takes four doublings to reach the 2.2 GHz VCO
    // minimum, so the planner stores at most 4, which fits the three bits below s_feedback_select.
    data = _reg_shift(s_feedback_select, 23)
         | _reg_shift(d_divider_select, 20)
         | _reg_shift(d_8_bit_band_select_clock_divider_value, 12)
         | _reg_shift(s_vco_power_down, 11)
         | _reg_shift(s_mtld, 10)
         | _reg_shift(s_aux_output_select, 9)
         | _reg_shift(s_aux_output_enable, 8)
         | _reg_shift(s_aux_output_power, 6)
         | _reg_shift(s_rf_output_enable, 5)
         | _reg_shift(s_output_power, 3);
    break;
  case 5:
    data = _reg_shift(s_ld_pin_mode, 22);
    break;
  // Any other address yields 0 and no error.
  default:
    break;
  }
  return data;
}
