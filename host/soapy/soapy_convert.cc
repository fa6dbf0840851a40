#include "soapy_convert.h"

#include <SoapySDR/Formats.hpp>

#include <cstdint>

namespace quarn_soapy {

namespace {

// A plain loop over both words of each element, which the compiler
// vectorises; `scale` as SoapySDR's converters take it.
template <typename F>
void float_to_cs16(const void* src, void* dst, const size_t elements, const double scale)
{
  const F* in = static_cast<const F*>(src);
  int16_t* out = static_cast<int16_t*>(dst);
  const F k = static_cast<F>(32768 * scale);
  for (size_t i = 0; i < 2 * elements; i++) {
    F x = in[i] * k;
    x = x == x ? x : F(0);  // NaN
    x = x < F(-32768) ? F(-32768) : x;
    x = x > F(32767) ? F(32767) : x;
    out[i] = static_cast<int16_t>(x);
  }
}

}  // namespace

SoapySDR::ConverterRegistry::ConverterFunction saturating_to_cs16(const std::string& format)
{
  if (format == SOAPY_SDR_CF32)
    return &float_to_cs16<float>;
  if (format == SOAPY_SDR_CF64)
    return &float_to_cs16<double>;
  return nullptr;
}

}  // namespace quarn_soapy
