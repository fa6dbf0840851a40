// The module's arguments and settings, read and written one way: the whole
// text as a number, in the notation of C whatever the program's locale
// (gqrx and CubicSDR set the user's, where "2.048e6" would be 2).
#ifndef INCLUDED_QUARN_SOAPY_ARGS_H
#define INCLUDED_QUARN_SOAPY_ARGS_H

#include <SoapySDR/Types.hpp>

#include <charconv>
#include <cstring>
#include <string>

namespace quarn_soapy {

// The value of `key` in `args`; nullptr when it has none.
const char* arg(const SoapySDR::Kwargs& args, const char* key);

// `text`, all of it, as a T: no space around it and no '+' (an unsigned T
// takes digits alone); false when it is no T, or beyond T's range.
template <typename T>
bool number_of(const char* text, T* out)
{
  if (!text)
    return false;
  const char* end = text + strlen(text);
  auto [used, err] = std::from_chars(text, end, *out);
  return err == std::errc() && used == end;
}

// The device argument or setting `rate`: samples per second above 0, at
// most `top`; 0 when it is not such a rate.
double rate_of(const char* text, double top);

// A rate as the settings and find's results give it: 2048000, not 2.048e+06.
std::string rate_text(double rate);

// The device argument `index`, as find and make both read it: decimal
// digits only (01 is 1); -1 when it is not an index.
int index_of(const char* text);

// The stream argument `key` of `args` as an int; `fallback` without one.
// Throws std::runtime_error when it is not an int.
int int_arg(const SoapySDR::Kwargs& args, const char* key, int fallback);

}  // namespace quarn_soapy

#endif
