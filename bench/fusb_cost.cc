// The fast-USB back end's own cost per block, on the stand-in libusb (a
// device that is always ready): reads a stream through fusb_ephandle::read
// for each block size and prints "BLOCK_SIZE NS_PER_BLOCK" lines.  Built
// twice, with the back end's gap accounting and without it.
// Usage: fusb_cost [BLOCKS]     (default 400000 per block size)

#include "fusb.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

int main(int argc, char** argv)
{
  const long blocks = argc > 1 ? atol(argv[1]) : 400000;
  // Any handle will do: the stand-in looks at none.
  libusb_device_handle* udh = reinterpret_cast<libusb_device_handle*>(&argc);
  std::unique_ptr<fusb_devhandle> dev(fusb_sysconfig::make_devhandle(udh, nullptr));
  std::vector<unsigned char> buf(65536);
  for (int bs : {512, 4096, 16384}) {
    std::unique_ptr<fusb_ephandle> ep(
        dev->make_ephandle(6, true, bs, fusb_sysconfig::default_buffer_size() / bs));
    if (!ep || !ep->start())
      return 2;
    const long long total = static_cast<long long>(blocks) * bs;
    long long got = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (got < total) {
      int r = ep->read(buf.data(), static_cast<int>(buf.size()));
      if (r <= 0)
        return 2;
      got += r;
    }
    std::chrono::duration<double, std::nano> dt = std::chrono::steady_clock::now() - t0;
    ep->stop();
    printf("%d %.1f\n", bs, dt.count() / (got / bs));
  }
  return 0;
}
