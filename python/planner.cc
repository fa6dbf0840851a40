/*
 * Runs the adf4350 planner on its own object, with no board involved, and hands the outcome to
 * Python as a read-only snapshot. _set_freq() has to succeed first; the divider fields, the
 * frequency read back and the register words then all come from that same object. A refused
 * frequency gives None, which is why adf4350_plan() returns a plain Python object.
 */
#include "planner.h"

#include "args.h"

#include <quarn/quarn_dbid.h>

#include "db_kestro_adf4350.h"
#include "db_kestro_adf4350_regs.h"

#include <pybind11/stl.h>

#include <climits>
#include <string>
#include <vector>

namespace quarn_py {

namespace {

namespace py = pybind11;

struct plan {
  uint64_t freq, ref, read_back;
  int prescaler, divider_select, r, int_div, frac, mod, band_select;
  std::vector<uint32_t> registers;
  std::vector<py::bytes> register_bytes;
};

py::object adf4350_plan(const py::handle& freq, const py::handle& ref)
{
  uint64_t f = checked_u64(freq, "freq"), r = checked_u64(ref, "ref");
  adf4350 p;
  if (!p._set_freq(f, r))
    return py::none();
  const adf4350_regs& regs = p.registers();
  // Filled by position, so this order must match the fields of plan: two neighbouring ints swapped
  // would still compile. The two empty vectors are filled by the loop below.
  plan out{f,
           r,
           p._get_freq(r),
           regs.d_prescaler,
           regs.d_divider_select,
           regs.d_10_bit_r_counter,
           regs.d_int,
           regs.d_frac,
           regs.d_mod,
           regs.d_8_bit_band_select_clock_divider_value,
           {},
           {}};
  for (uint8_t a = 0; a < 6; a++) {
    std::string b = p.compute_register(a);
    // Built from the whole string with its length, so a zero byte does not cut it short.
    out.register_bytes.emplace_back(b);
    // char may be signed, so each byte goes through uint8_t to stay within 0 to 255, then widens
    // to 32 bits before the shift. Bytes 00 58 00 05 give 0x00580005.
    out.registers.push_back(uint32_t{static_cast<uint8_t>(b[0])} << 24 |
                            uint32_t{static_cast<uint8_t>(b[1])} << 16 |
                            uint32_t{static_cast<uint8_t>(b[2])} << 8 |
                            uint32_t{static_cast<uint8_t>(b[3])});
  }
  // Copies the plan into an object that Python owns; this works only once bind_planner() has
  // registered the class.
  return py::cast(out);
}

std::string dbid_name(const py::handle& code)
{
  // The full int range is let through, as negative codes have names too.
  return quarn_dbid_to_string(checked_int(code, INT_MIN, INT_MAX, "code"));
}

}  // namespace

void bind_planner(py::module_& m)
{
  // The two vectors are converted on each access, so Python gets a new list every time and
  // changing it leaves the plan as it was.
  py::class_<plan>(m, "Plan", "An ADF4350 plan, from adf4350_plan().")
      .def_readonly("freq", &plan::freq, "The requested output frequency in Hz.")
      .def_readonly("ref", &plan::ref, "The reference frequency in Hz.")
      .def_readonly("read_back", &plan::read_back, "The output frequency the plan gives, in Hz.")
      .def_readonly("prescaler", &plan::prescaler, "0: the 4/5 prescaler, 1: 8/9.")
      .def_readonly("divider_select", &plan::divider_select, "The output divider is 2 to this power.")
      .def_readonly("r", &plan::r, "The reference divider R.")
      .def_readonly("int_div", &plan::int_div, "INT, the integer part of the feedback ratio.")
      .def_readonly("frac", &plan::frac, "FRAC, its fraction's numerator.")
      .def_readonly("mod", &plan::mod, "MOD, its fraction's denominator (4095).")
      .def_readonly("band_select", &plan::band_select, "The band-select clock divider.")
      .def_readonly("registers", &plan::registers,
                    "The six 32-bit register words, register 0 first, control bits included.")
      .def_readonly("register_bytes", &plan::register_bytes,
                    "The same words as sent to the chip: 4 bytes each, most significant first.")
      .def("__repr__", [](const plan& p) {
        return "<quarn.Plan freq=" + std::to_string(p.freq) + " ref=" + std::to_string(p.ref) +
               " read_back=" + std::to_string(p.read_back) + ">";
      });

  m.def("adf4350_plan", &adf4350_plan, py::arg("freq"), py::arg("ref"),
        "Plans output frequency `freq` for reference `ref` (both in Hz): a Plan, or None when "
        "`freq` is outside 137.5 MHz to 4.4 GHz or the reference cannot reach it.");
  m.def("dbid_name", &dbid_name, py::arg("code"),
        "The display name of daughterboard ID code `code` (-1: '<none>', -2: '<invalid EEPROM "
        "contents>').");
}

}  // namespace quarn_py
