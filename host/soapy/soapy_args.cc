/*
 * Looks up arguments and turns their text into numbers through number_of; bad text comes back as 0
 * from rate_of, as -1 from index_of and as an exception from int_arg.
 */
#include "soapy_args.h"

#include <climits>
#include <stdexcept>

namespace quarn_soapy {

const char* arg(const SoapySDR::Kwargs& args, const char* key)
{
  auto it = args.find(key);
  return it == args.end() ? nullptr : it->second.c_str();
}

double rate_of(const char* text, double top)
{
  // from_chars also reads "nan" and "inf"; the two comparisons turn NaN away, and infinity for a
  // finite top.
  double r = 0;
  return number_of(text, &r) && r > 0 && r <= top ? r : 0;
}

std::string rate_text(double rate)
{
  char text[32];
  // to_chars writes no terminating null, hence the string from text to end.
  auto [end, err] = std::to_chars(text, text + sizeof(text), rate, std::chars_format::general, 15);
  return err == std::errc() ? std::string(text, end) : std::string();
}

int index_of(const char* text)
{
  unsigned n = 0;
  return number_of(text, &n) && n <= INT_MAX ? static_cast<int>(n) : -1;
}

int int_arg(const SoapySDR::Kwargs& args, const char* key, int fallback)
{
  const char* text = arg(args, key);
  int x = fallback;
  if (text && !number_of(text, &x))
    throw std::runtime_error(std::string("quarn: stream argument ") + key +
                             " must be an integer, not '" + text + "'");
  return x;
}

}  // namespace quarn_soapy
