// Conversions into the board's CS16 that the module does itself: SoapySDR's
// generic CF32 and CF64 converters compute int16_t(x * 32768), so +1.0,
// the full scale that GNU Radio sinks are commonly fed at, wraps to -32768.
#ifndef INCLUDED_QUARN_SOAPY_CONVERT_H
#define INCLUDED_QUARN_SOAPY_CONVERT_H

#include <SoapySDR/ConverterRegistry.hpp>

#include <string>

namespace quarn_soapy {

// The converter from `format` to CS16 that saturates (x * 32768 toward
// zero, clamped to -32768 .. 32767; NaN is 0), or null where SoapySDR's
// own is exact (the integer formats).
SoapySDR::ConverterRegistry::ConverterFunction saturating_to_cs16(const std::string& format);

}  // namespace quarn_soapy

#endif
