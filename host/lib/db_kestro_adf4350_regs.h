// Register set of the ADF4350 wideband synthesizer on the wideband
// transceiver daughterboard.  One member per register field, register by
// register, most significant field first; the fields a frequency plan
// changes are instance members, the fixed ones class constants.
#ifndef INCLUDED_DB_KESTRO_ADF4350_REGS_H
#define INCLUDED_DB_KESTRO_ADF4350_REGS_H

#include <quarn/db_base.h>

#include <cstdint>

class QUARN_API adf4350_regs {
public:
  adf4350_regs();
  ~adf4350_regs();

  // Register 0
  uint16_t d_int;
  uint16_t d_frac;
  // Register 1
  uint8_t d_prescaler;
  static const uint16_t s_phase;
  uint16_t d_mod;
  // Register 2
  static const uint8_t s_low_noise_and_low_spur_modes;
  static const uint8_t s_muxout;
  static const uint8_t s_reference_doubler;
  static const uint8_t s_rdiv2;
  uint16_t d_10_bit_r_counter;
  static const uint8_t s_double_buff;
  static const uint8_t s_charge_pump_setting;
  static const uint8_t s_ldf;
  static const uint8_t s_ldp;
  static const uint8_t s_pd_polarity;
  static const uint8_t s_power_down;
  static const uint8_t s_cp_three_state;
  static const uint8_t s_counter_reset;
  // Register 3
  static const uint8_t s_csr;
  static const uint8_t s_clk_div_mode;
  static const uint16_t s_12_bit_clock_divider_value;
  // Register 4
  static const uint8_t s_feedback_select;
  uint8_t d_divider_select;
  uint8_t d_8_bit_band_select_clock_divider_value;
  static const uint8_t s_vco_power_down;
  static const uint8_t s_mtld;
  static const uint8_t s_aux_output_select;
  static const uint8_t s_aux_output_enable;
  static const uint8_t s_aux_output_power;
  static const uint8_t s_rf_output_enable;
  static const uint8_t s_output_power;
  // Register 5
  static const uint8_t s_ld_pin_mode;

  // `data` shifted left by `shift` bits; bits past bit 31 are lost.
  uint32_t _reg_shift(uint32_t data, uint32_t shift);

  // Word of register `addr` (0..5) with its control bits 2..0 left 0;
  // 0 for any other number.  Values are not masked to their field widths.
  uint32_t compute_register(uint8_t addr);

protected:
  quarn_basic_sptr d_quarn;
  int d_spi_enable;
  int d_spi_format;
};

#endif
