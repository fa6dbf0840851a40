// A SoapySDR program that receives, as bench/soapy runs it: readStream of
// whole MTUs into one buffer, for a number of elements; with FORMAT
// "direct", CS16 from the stream's own blocks (acquireReadBuffer and
// releaseReadBuffer), each looked at once.
//   soapy_rx DEVICE_ARGS FORMAT ELEMENTS [STREAM_ARGS]
// Prints "elements N seconds S overflows O cpu C" (C: user and system CPU
// seconds of the process); exits 1 on a stream error or a time-out.

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

double cpu_seconds()
{
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 4) {
    fprintf(stderr, "usage: soapy_rx DEVICE_ARGS FORMAT ELEMENTS [STREAM_ARGS]\n");
    return 2;
  }
  const bool direct = std::string(argv[2]) == "direct";
  const std::string format = direct ? SOAPY_SDR_CS16 : argv[2];
  const unsigned long long total = strtoull(argv[3], nullptr, 10);
  SoapySDR::Device* d = SoapySDR::Device::make(argv[1]);
  SoapySDR::Stream* s = d->setupStream(SOAPY_SDR_RX, format, {0},
                                       SoapySDR::KwargsFromString(argc > 4 ? argv[4] : ""));
  size_t mtu = d->getStreamMTU(s);
  std::vector<char> buf(mtu * SoapySDR::formatToSize(format));
  void* buffs[] = {buf.data()};
  unsigned long long got = 0, overflows = 0;
  int status = 0;
  d->activateStream(s);
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  while (got < total) {
    int flags = 0;
    long long t = 0;
    size_t handle = 0;
    const void* at[1] = {nullptr};
    int r = direct ? d->acquireReadBuffer(s, handle, at, flags, t, 2000000)
                   : d->readStream(s, buffs, mtu, flags, t, 2000000);
    if (direct && r > 0) {
      // Looked at, as a program that passes the elements on would.
      volatile char first = *static_cast<const char*>(at[0]);
      (void)first;
      d->releaseReadBuffer(s, handle);
    }
    if (r == SOAPY_SDR_OVERFLOW) {
      overflows++;
      continue;
    }
    if (r <= 0) {
      fprintf(stderr, "soapy_rx: readStream: %s\n", SoapySDR::errToStr(r));
      status = 1;
      break;
    }
    got += static_cast<unsigned long long>(r);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  d->deactivateStream(s);
  d->closeStream(s);
  SoapySDR::Device::unmake(d);
  printf("elements %llu seconds %.6f overflows %llu cpu %.6f\n", got, secs, overflows, cpu);
  return status;
}
