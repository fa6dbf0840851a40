// Receives from boards 0 to N-1 of the bus in one process, a thread for
// each board and one libusb context for all, for bench/rate.
//   boards_threads N BYTES [BLOCK_SIZE] [NBLOCKS]   (defaults 16384, 64)
// Each thread takes its board's bytes in place, as quarn_capture does, and
// drops them.  Exits 1 when a stream failed or fell short; whether a board
// lost data is the board's report (quarn_emu's lines at its end).

#include <quarn/fusb.h>
#include <quarn/quarn_prims.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
  if (argc < 3 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: boards_threads N BYTES [BLOCK_SIZE] [NBLOCKS]\n");
    return 2;
  }
  const int boards = atoi(argv[1]);
  const uint64_t total = strtoull(argv[2], nullptr, 10);
  const int bs = argc > 3 ? atoi(argv[3]) : 16384;
  const int nblocks = argc > 4 ? atoi(argv[4]) : 64;
  libusb_context* ctx = nullptr;
  quarn_one_time_init(&ctx);
  if (!ctx)
    return 3;
  std::vector<libusb_device_handle*> udh;
  for (int i = 0; i < boards; i++) {
    libusb_device* dev = quarn_find_device(i, false, ctx);
    libusb_device_handle* h = dev ? quarn_open_interface(dev, 0, 0) : nullptr;
    if (!h)
      break;
    udh.push_back(h);
  }
  int status = static_cast<int>(udh.size()) == boards ? 0 : 3;
  if (status == 0) {
    std::vector<std::unique_ptr<fusb_devhandle>> dev;
    std::vector<std::unique_ptr<fusb_ephandle>> rx;
    for (libusb_device_handle* h : udh) {
      dev.emplace_back(fusb_sysconfig::make_devhandle(h, ctx));
      rx.emplace_back(dev.back()->make_ephandle(6, true, bs, nblocks));
      if (!rx.back() || !rx.back()->start())
        status = 4;
    }
    std::atomic<bool> failed{false};
    std::vector<std::thread> readers;
    for (size_t i = 0; i < rx.size() && status == 0; i++)
      readers.emplace_back([&, i] {
        for (uint64_t got = 0; got < total;) {
          const void* data;
          int n = fusb_sysconfig::read_in_place(
              rx[i].get(), &data, static_cast<int>(std::min<uint64_t>(1 << 16, total - got)), 1000);
          if (n < 0) {
            failed = true;
            return;
          }
          got += static_cast<uint64_t>(n);
        }
      });
    for (std::thread& t : readers)
      t.join();
    if (failed)
      status = 1;
  }
  for (libusb_device_handle* h : udh)
    quarn_close_interface(h);
  quarn_deinit(ctx);
  return status;
}
