// Frequency planner for the ADF4350 synthesizer: turns a wanted output
// frequency and the reference frequency into a fractional-N plan held in
// the register set, and the register words into the bytes sent to the chip.
#ifndef INCLUDED_DB_KESTRO_ADF4350_H
#define INCLUDED_DB_KESTRO_ADF4350_H

#include <quarn/quarn_export.h>

#include <cstdint>
#include <string>

class adf4350_regs;

typedef uint64_t freq_t;  // hertz

class QUARN_API adf4350 {
public:
  adf4350();
  ~adf4350();

  // Sends the register words to the chip; a board driver provides it.
  void _update();

  // Register word `addr` with `addr` ORed in, as 4 bytes, most significant
  // first.
  std::string compute_register(uint8_t addr);

  // Plans `freq` for a reference of `refclock_freq`.  False, with the plan
  // unchanged, when `freq` is outside 137.5 MHz..4.4 GHz or the reference
  // cannot reach it with a 10-bit R and a 16-bit INT (a reference of 0
  // included).
  bool _set_freq(freq_t freq, freq_t refclock_freq);

  // Output frequency of the current plan for a reference of `refclock_freq`
  // (the one the plan was made for); never above the planned request.
  freq_t _get_freq(freq_t refclock_freq);

  freq_t _get_max_freq();
  freq_t _get_min_freq();

  // The register set that holds the current plan, for reading its fields
  // (prescaler, R, INT, FRAC, MOD, ...); a driver changes it through
  // _set_freq only.
  const adf4350_regs& registers() const;

protected:
  adf4350_regs* d_regs;

private:
  adf4350(const adf4350&);
  adf4350& operator=(const adf4350&);
};

#endif
