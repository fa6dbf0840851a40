// The module's own conversions against SoapySDR's generic ones: the same
// result to the bit wherever the generic one is right, and, on transmit from
// floating point, full scale where the generic one wraps.

#include "soapy_convert.h"

#include <SoapySDR/ConverterRegistry.hpp>
#include <SoapySDR/Formats.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using quarn_soapy::own_converter;
using function = SoapySDR::ConverterRegistry::ConverterFunction;

function generic(const std::string& from, const std::string& to)
{
  function f = SoapySDR::ConverterRegistry::getFunction(from, to);
  EXPECT_NE(f, nullptr) << from << " to " << to;
  return f;
}

// Every CS16 word, as elements.
std::vector<int16_t> every_word()
{
  std::vector<int16_t> w(65536);
  for (size_t i = 0; i < w.size(); i++)
    w[i] = static_cast<int16_t>(static_cast<uint16_t>(i));
  return w;
}

// Runs `f` over `in` (whole elements), with out-of-place output of `out_size` bytes per word.
template <typename In>
std::vector<unsigned char> run(function f, const std::vector<In>& in, size_t out_size)
{
  std::vector<unsigned char> out(in.size() * out_size + 1, 0xa5);
  f(in.data(), out.data(), in.size() / 2, 1.0);
  EXPECT_EQ(out.back(), 0xa5) << "wrote past its elements";
  out.pop_back();
  return out;
}

TEST(SoapyConvert, ReceiveEqualsTheGenericOnEveryWord)
{
  const std::vector<int16_t> words = every_word();
  for (const char* format : {SOAPY_SDR_CF32, SOAPY_SDR_CS8, SOAPY_SDR_CU8}) {
    SCOPED_TRACE(format);
    const size_t size = SoapySDR::formatToSize(format) / 2;
    function mine = own_converter(format, true);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(run(mine, words, size), run(generic(SOAPY_SDR_CS16, format), words, size));
  }
  // No generic one: the word over full scale, exactly.
  std::vector<unsigned char> cf64 = run(own_converter(SOAPY_SDR_CF64, true), words, 8);
  for (size_t i = 0; i < words.size(); i++) {
    double x;
    std::memcpy(&x, &cf64[8 * i], 8);
    ASSERT_EQ(x, words[i] / 32768.0) << words[i];
  }
}

TEST(SoapyConvert, TransmitFromBytesEqualsTheGenericOnEveryValue)
{
  std::vector<int8_t> s8(256);
  std::vector<uint8_t> u8(256);
  for (int i = 0; i < 256; i++) {
    s8[static_cast<size_t>(i)] = static_cast<int8_t>(i - 128);
    u8[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  }
  EXPECT_EQ(run(own_converter(SOAPY_SDR_CS8, false), s8, 2),
            run(generic(SOAPY_SDR_CS8, SOAPY_SDR_CS16), s8, 2));
  EXPECT_EQ(run(own_converter(SOAPY_SDR_CU8, false), u8, 2),
            run(generic(SOAPY_SDR_CU8, SOAPY_SDR_CS16), u8, 2));
}

std::vector<int16_t> as_words(const std::vector<unsigned char>& bytes)
{
  std::vector<int16_t> w(bytes.size() / 2);
  std::memcpy(w.data(), bytes.data(), bytes.size());
  return w;
}

// Floats below full scale, spread over every exponent: a stride through
// the bit patterns of [0, 1), both signs, and the points either side of
// each step of the output.
std::vector<float> floats_below_full_scale()
{
  std::vector<float> v;
  for (uint32_t bits = 0; bits < 0x3f800000u; bits += 4099) {
    float x;
    std::memcpy(&x, &bits, 4);
    v.push_back(x);
    v.push_back(-x);
  }
  for (int step : {1, 2, 16383, 16384, 32766, 32767}) {
    float at = static_cast<float>(step) / 32768;
    v.insert(v.end(), {at, std::nextafter(at, 0.0f), std::nextafter(at, 1.0f), -at,
                       std::nextafter(-at, 0.0f), std::nextafter(-at, -1.0f)});
  }
  v.push_back(-1.0f);
  v.push_back(-0.0f);
  v.push_back(std::numeric_limits<float>::denorm_min());
  if (v.size() % 2)
    v.push_back(0.5f);
  return v;
}

TEST(SoapyConvert, TransmitFromFloatEqualsTheGenericBelowFullScale)
{
  std::vector<float> in = floats_below_full_scale();
  std::vector<double> in64(in.begin(), in.end());
  std::vector<int16_t> want = as_words(run(generic(SOAPY_SDR_CF32, SOAPY_SDR_CS16), in, 2));
  EXPECT_EQ(as_words(run(own_converter(SOAPY_SDR_CF32, false), in, 2)), want);
  // CF64 has no generic converter: the same values give the same words.
  EXPECT_EQ(as_words(run(own_converter(SOAPY_SDR_CF64, false), in64, 2)), want);
}

// Where the generic converter wraps (or its result is undefined), the
// board gets full scale; NaN is silence.
TEST(SoapyConvert, TransmitFromFloatSaturates)
{
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float top = std::nextafter(1.0f, 0.0f);
  struct {
    float in;
    int16_t out;
  } cases[] = {
      {1.0f, 32767},   {1.5f, 32767},    {1e30f, 32767},  {inf, 32767},
      {-1.0f, -32768}, {-1.5f, -32768},  {-1e30f, -32768}, {-inf, -32768},
      {nan, 0},        {-nan, 0},        {top, 32767},    {32767.5f / 32768, 32767},
  };
  std::vector<float> in;
  std::vector<int16_t> want;
  for (const auto& c : cases) {
    in.push_back(c.in);
    want.push_back(c.out);
  }
  std::vector<double> in64(in.begin(), in.end());
  EXPECT_EQ(as_words(run(own_converter(SOAPY_SDR_CF32, false), in, 2)), want);
  EXPECT_EQ(as_words(run(own_converter(SOAPY_SDR_CF64, false), in64, 2)), want);
}

TEST(SoapyConvert, FormatsWithoutOwnConverterFallBack)
{
  EXPECT_EQ(own_converter(SOAPY_SDR_CU16, true), nullptr);
  EXPECT_EQ(own_converter(SOAPY_SDR_CS16, false), nullptr);
  EXPECT_EQ(own_converter("CS32", true), nullptr);
}

}  // namespace
