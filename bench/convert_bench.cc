// The SoapySDR module's conversions against SoapySDR's generic ones and
// against a memcpy of the output, side by side: rounds alternate between
// them, and each figure is the median of its rounds with their range.
// Two sizes: one 16384-byte block of CS16 (what the module converts at a
// time, in cache) and 16 MiB of it (memory).
// Usage: convert_bench [ROUNDS]   (default 15)

#include "soapy_convert.h"

#include <SoapySDR/ConverterRegistry.hpp>
#include <SoapySDR/Formats.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using function = SoapySDR::ConverterRegistry::ConverterFunction;
using steady = std::chrono::steady_clock;

struct figures {
  std::vector<double> ns;  // per element, one per round
  double median() const
  {
    std::vector<double> v = ns;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

// ns per element of `f` over `elements`, repeated to about 50 ms.
double time_one(const std::function<void()>& f, size_t elements)
{
  f();  // warm
  size_t reps = 0;
  auto t0 = steady::now();
  double s = 0;
  do {
    f();
    reps++;
    s = std::chrono::duration<double>(steady::now() - t0).count();
  } while (s < 0.05);
  return s * 1e9 / static_cast<double>(reps * elements);
}

struct candidate {
  std::string name;
  std::function<void()> run;
  figures f;
};

void report(const char* title, std::vector<candidate>& c, size_t baseline, int rounds,
            size_t elements, double target, size_t judged)
{
  for (int r = 0; r < rounds; r++)
    for (candidate& x : c)
      x.f.ns.push_back(time_one(x.run, elements));
  printf("%s (%zu elements, %d rounds):\n", title, elements, rounds);
  std::vector<double> medians;  // of each one's ratios to the baseline, round by round
  for (candidate& x : c) {
    std::vector<double> ratio;
    for (int r = 0; r < rounds; r++)
      ratio.push_back(x.f.ns[static_cast<size_t>(r)] / c[baseline].f.ns[static_cast<size_t>(r)]);
    std::sort(ratio.begin(), ratio.end());
    medians.push_back(ratio[ratio.size() / 2]);
    auto mm = std::minmax_element(x.f.ns.begin(), x.f.ns.end());
    printf("  %-34s %7.3f ns/element (range %.3f to %.3f); %6.2f x %s (range %.2f to %.2f)\n",
           x.name.c_str(), x.f.median(), *mm.first, *mm.second, ratio[ratio.size() / 2],
           c[baseline].name.c_str(), ratio.front(), ratio.back());
  }
  if (target > 0) {
    double med = medians[judged];
    printf("  %s / %s: %.2f; target at most %.2f: %s\n", c[judged].name.c_str(),
           c[baseline].name.c_str(), med, target, med <= target ? "PASS" : "FAIL");
  }
}

void sizes(size_t elements, int rounds)
{
  std::vector<int16_t> cs16(2 * elements);
  for (size_t i = 0; i < cs16.size(); i++)
    cs16[i] = static_cast<int16_t>(i * 2654435761u >> 16);
  std::vector<float> cf32(2 * elements), cf32_out(2 * elements);
  for (size_t i = 0; i < cf32.size(); i++)
    cf32[i] = static_cast<float>(cs16[i]) / 30000.0f;  // a little past full scale too
  std::vector<int16_t> cs16_out(2 * elements);
  std::vector<int8_t> cs8(2 * elements);

  const void* rx_in = cs16.data();
  function own_rx = quarn_soapy::own_converter(SOAPY_SDR_CF32, true);
  function gen_rx = SoapySDR::ConverterRegistry::getFunction(SOAPY_SDR_CS16, SOAPY_SDR_CF32);
  function own_s8 = quarn_soapy::own_converter(SOAPY_SDR_CS8, true);
  function gen_s8 = SoapySDR::ConverterRegistry::getFunction(SOAPY_SDR_CS16, SOAPY_SDR_CS8);
  std::vector<candidate> rx = {
      {"memcpy of the CF32 output", [&] { memcpy(cf32_out.data(), cf32.data(), 8 * elements); }, {}},
      {"module CS16 to CF32", [&] { own_rx(rx_in, cf32_out.data(), elements, 1.0); }, {}},
      {"generic CS16 to CF32", [&] { gen_rx(rx_in, cf32_out.data(), elements, 1.0); }, {}},
      {"module CS16 to CS8", [&] { own_s8(rx_in, cs8.data(), elements, 1.0); }, {}},
      {"generic CS16 to CS8", [&] { gen_s8(rx_in, cs8.data(), elements, 1.0); }, {}},
  };
  report("receive", rx, 0, rounds, elements, 1.5, 1);

  function own_tx = quarn_soapy::own_converter(SOAPY_SDR_CF32, false);
  function gen_tx = SoapySDR::ConverterRegistry::getFunction(SOAPY_SDR_CF32, SOAPY_SDR_CS16);
  std::vector<candidate> tx = {
      {"memcpy of the CS16 output", [&] { memcpy(cs16_out.data(), cs16.data(), 4 * elements); }, {}},
      {"module CF32 to CS16 (saturating)", [&] { own_tx(cf32.data(), cs16_out.data(), elements, 1.0); }, {}},
      {"generic CF32 to CS16 (wraps)", [&] { gen_tx(cf32.data(), cs16_out.data(), elements, 1.0); }, {}},
  };
  report("transmit", tx, 0, rounds, elements, 0, 0);
}

}  // namespace

int main(int argc, char** argv)
{
  int rounds = argc > 1 ? atoi(argv[1]) : 15;
  if (rounds < 3) {
    fprintf(stderr, "usage: convert_bench [ROUNDS >= 3]\n");
    return 2;
  }
  sizes(16384 / 4, rounds);
  sizes(size_t{16} << 20 >> 2, rounds);
  return 0;
}
