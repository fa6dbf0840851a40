#include "soapy_convert.h"

#include <SoapySDR/Formats.hpp>

#include <cstddef>
#include <cstdint>

namespace quarn_soapy {

namespace {

using function = SoapySDR::ConverterRegistry::ConverterFunction;

// The float loops twice on x86-64, for AVX2 where the machine has it (the
// loader picks one): it halves their time against the baseline's SSE2.
// Not under a sanitizer: the loader's pick runs before ThreadSanitizer is
// set up, and crashes it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define QUARN_WIDER_WHERE_THERE __attribute__((target_clones("avx2", "default")))
#else
#define QUARN_WIDER_WHERE_THERE
#endif

// Each loop runs over both words of each element.

template <typename F>
QUARN_WIDER_WHERE_THERE void cs16_to_float(const void* src, void* dst, const size_t elements, const double scale)
{
  const int16_t* __restrict in = static_cast<const int16_t*>(src);
  F* __restrict out = static_cast<F*>(dst);
  const F k = static_cast<F>(1.0 / (32768 * scale));
  for (size_t i = 0; i < 2 * elements; i++)
    out[i] = static_cast<F>(in[i]) * k;
}

// The high byte, as the generic converters take it; CU8 is CS8 offset by 128.
template <typename T, int OFFSET>
void cs16_to_8(const void* src, void* dst, const size_t elements, const double)
{
  const int16_t* __restrict in = static_cast<const int16_t*>(src);
  T* __restrict out = static_cast<T*>(dst);
  for (size_t i = 0; i < 2 * elements; i++)
    out[i] = static_cast<T>((in[i] >> 8) + OFFSET);
}

template <typename T, int OFFSET>
void from_8_to_cs16(const void* src, void* dst, const size_t elements, const double)
{
  const T* __restrict in = static_cast<const T*>(src);
  int16_t* __restrict out = static_cast<int16_t*>(dst);
  for (size_t i = 0; i < 2 * elements; i++)
    out[i] = static_cast<int16_t>((in[i] - OFFSET) * 256);
}

template <typename F>
QUARN_WIDER_WHERE_THERE void float_to_cs16(const void* src, void* dst, const size_t elements, const double scale)
{
  const F* __restrict in = static_cast<const F*>(src);
  int16_t* __restrict out = static_cast<int16_t*>(dst);
  const F k = static_cast<F>(32768 * scale);
  for (size_t i = 0; i < 2 * elements; i++) {
    F x = in[i] * k;
    // Clamped in the float (a NaN goes to the top, then to 0), then
    // converted: selects that the compiler turns into masks.
    F y = x < F(32767) ? x : F(32767);
    y = y > F(-32768) ? y : F(-32768);
    y = x == x ? y : F(0);
    out[i] = static_cast<int16_t>(static_cast<int32_t>(y));
  }
}

struct own {
  const char* format;
  function receive;  // from CS16
  function transmit;  // to CS16
};

const own OWN[] = {
    {SOAPY_SDR_CF32, &cs16_to_float<float>, &float_to_cs16<float>},
    {SOAPY_SDR_CF64, &cs16_to_float<double>, &float_to_cs16<double>},
    {SOAPY_SDR_CS8, &cs16_to_8<int8_t, 0>, &from_8_to_cs16<int8_t, 0>},
    {SOAPY_SDR_CU8, &cs16_to_8<uint8_t, 128>, &from_8_to_cs16<uint8_t, 128>},
};

}  // namespace

function own_converter(const std::string& format, bool receive)
{
  for (const own& o : OWN)
    if (format == o.format)
      return receive ? o.receive : o.transmit;
  return nullptr;
}

std::vector<std::string> own_formats(bool receive)
{
  std::vector<std::string> out;
  for (const own& o : OWN)
    if (receive ? o.receive : o.transmit)
      out.push_back(o.format);
  return out;
}

}  // namespace quarn_soapy
