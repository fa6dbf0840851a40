// The conversions between the board's CS16 and the other formats that the
// module does itself: plain loops over restrict pointers, which the compiler
// vectorises (SoapySDR's generic ones call a function per element), and, on
// transmit, saturating: SoapySDR's generic CF32 and CF64 converters compute
// int16_t(x * 32768), so +1.0, the full scale that GNU Radio sinks are
// commonly fed at, wraps to -32768.
//
// They are not registered in SoapySDR's converter registry: every module
// and program in the process would get them from there in place of the
// generic ones, saturation included, which is not ours to choose for them.
#ifndef INCLUDED_QUARN_SOAPY_CONVERT_H
#define INCLUDED_QUARN_SOAPY_CONVERT_H

#include <SoapySDR/ConverterRegistry.hpp>

#include <string>
#include <vector>

namespace quarn_soapy {

// The module's converter from CS16 to `format` (`receive`) or from `format`
// to CS16, or null where it has none.  Receive gives what the generic one
// gives, to the bit; transmit from the integer formats too, and from CF32
// and CF64 it takes x * 32768 toward zero, clamped to -32768 .. 32767, NaN
// as 0.
SoapySDR::ConverterRegistry::ConverterFunction own_converter(const std::string& format,
                                                             bool receive);

// The formats that own_converter() converts, for `receive` or transmit.
std::vector<std::string> own_formats(bool receive);

}  // namespace quarn_soapy

#endif
