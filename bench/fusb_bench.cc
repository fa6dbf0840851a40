// Streams from the emulated board through the fast-USB back end and through
// a plain libusb asynchronous loop with the same transfer sizes, alternately
// in one run, and compares throughput and CPU time.
// Usage: fusb_bench [MIB] [ROUNDS]     (defaults 32 and 5)

#include "usb_emu.h"

#include <quarn/quarn_ids.h>
#include <quarn/quarn_prims.h>

#include "fusb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

const int IN_EP = 6;

struct figures {
  double seconds;
  double thread_cpu;   // the streaming thread: libusb and the code under test
  double process_cpu;  // including the emulated board's thread
  double mb_per_s() const;
  uint64_t bytes;
};

double figures::mb_per_s() const
{
  return bytes / seconds / 1e6;
}

double cpu_seconds(int who)
{
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

struct meter {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double thread0 = cpu_seconds(RUSAGE_THREAD);
  double process0 = cpu_seconds(RUSAGE_SELF);

  figures done(uint64_t bytes) const
  {
    std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    return {dt.count(), cpu_seconds(RUSAGE_THREAD) - thread0,
            cpu_seconds(RUSAGE_SELF) - process0, bytes};
  }
};

figures through_backend(libusb_device_handle* udh, libusb_context* ctx, uint64_t total,
                        int block_size, int nblocks)
{
  std::unique_ptr<fusb_devhandle> dev(fusb_sysconfig::make_devhandle(udh, ctx));
  std::unique_ptr<fusb_ephandle> ep(dev->make_ephandle(IN_EP, true, block_size, nblocks));
  std::vector<unsigned char> buf(64 << 10);
  meter m;
  if (!ep || !ep->start())
    exit(2);
  uint64_t got = 0;
  while (got < total) {
    int r = ep->read(buf.data(), static_cast<int>(std::min<uint64_t>(buf.size(), total - got)));
    if (r <= 0)
      exit(2);
    got += static_cast<uint64_t>(r);
  }
  ep->stop();
  return m.done(got);
}

struct plain_loop {
  uint64_t received = 0;
  uint64_t wanted = 0;
  int in_flight = 0;
  bool failed = false;
};

void LIBUSB_CALL plain_callback(libusb_transfer* t)
{
  plain_loop* p = static_cast<plain_loop*>(t->user_data);
  p->in_flight--;
  if (t->status != LIBUSB_TRANSFER_COMPLETED) {
    if (t->status != LIBUSB_TRANSFER_CANCELLED)
      p->failed = true;
    return;
  }
  p->received += static_cast<uint64_t>(t->actual_length);
  if (p->received < p->wanted && libusb_submit_transfer(t) == 0)
    p->in_flight++;
}

figures plain_libusb(libusb_device_handle* udh, libusb_context* ctx, uint64_t total,
                     int block_size, int nblocks)
{
  plain_loop p;
  p.wanted = total;
  std::vector<libusb_transfer*> xfers;
  std::vector<unsigned char> memory(static_cast<size_t>(block_size) * nblocks);
  meter m;
  for (int i = 0; i < nblocks; i++) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, udh, IN_EP | LIBUSB_ENDPOINT_IN, memory.data() + i * block_size,
                              block_size, plain_callback, &p, 0);
    if (libusb_submit_transfer(t) != 0)
      exit(2);
    p.in_flight++;
    xfers.push_back(t);
  }
  while (p.received < total && !p.failed)
    libusb_handle_events(ctx);
  for (libusb_transfer* t : xfers)
    libusb_cancel_transfer(t);
  while (p.in_flight > 0)
    libusb_handle_events(ctx);
  figures f = m.done(p.received);
  for (libusb_transfer* t : xfers)
    libusb_free_transfer(t);
  if (p.failed)
    exit(2);
  return f;
}

figures median(std::vector<figures> v)
{
  std::sort(v.begin(), v.end(), [](const figures& a, const figures& b) { return a.seconds < b.seconds; });
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
  quarn_test::run_under_umockdev(argc, argv);
  const uint64_t total = (argc > 1 ? strtoull(argv[1], nullptr, 10) : 32) << 20;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  const int block_size = fusb_sysconfig::default_block_size();
  const int nblocks = fusb_sysconfig::default_buffer_size() / block_size;

  quarn_test::emulated_bus bus;
  bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
  libusb_context* ctx = nullptr;
  quarn_one_time_init(&ctx);
  libusb_device_handle* udh = quarn_open_interface(quarn_find_device(0, false, ctx), 0, 0);
  if (!udh)
    return 2;

  // Rounds alternate which loop goes first, and each round's ratio pairs
  // two runs made next to each other, so drift in the machine's speed
  // cancels out.
  std::vector<figures> backend, plain;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; r++) {
    if (r % 2 == 0) {
      backend.push_back(through_backend(udh, ctx, total, block_size, nblocks));
      plain.push_back(plain_libusb(udh, ctx, total, block_size, nblocks));
    }
    else {
      plain.push_back(plain_libusb(udh, ctx, total, block_size, nblocks));
      backend.push_back(through_backend(udh, ctx, total, block_size, nblocks));
    }
    ratios.push_back(backend.back().mb_per_s() / plain.back().mb_per_s());
  }
  figures b = median(backend), p = median(plain);
  std::sort(ratios.begin(), ratios.end());
  double ratio = ratios[ratios.size() / 2];

  printf("%llu MiB from the emulated board, %d blocks of %d bytes, median of %d runs each\n",
         static_cast<unsigned long long>(total >> 20), nblocks, block_size, rounds);
  printf("  fast-USB back end:  %6.2f MB/s  %.3f s  CPU %.3f s streaming thread, %.3f s process\n",
         b.mb_per_s(), b.seconds, b.thread_cpu, b.process_cpu);
  printf("  plain libusb loop:  %6.2f MB/s  %.3f s  CPU %.3f s streaming thread, %.3f s process\n",
         p.mb_per_s(), p.seconds, p.thread_cpu, p.process_cpu);
  printf("  throughput ratio back end / plain, median of the rounds' ratios: %.3f"
         " (range %.3f to %.3f; target at least 0.90): %s\n",
         ratio, ratios.front(), ratios.back(), ratio >= 0.9 ? "PASS" : "FAIL");

  quarn_close_interface(udh);
  quarn_deinit(ctx);
  return ratio >= 0.9 ? 0 : 1;
}
