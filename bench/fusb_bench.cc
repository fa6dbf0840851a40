// Streams from the emulated board through the fast-USB back end and through
// a plain libusb asynchronous loop with the same transfer sizes, and through
// the back end again while another thread transmits to the same board (full
// duplex), in turns in one run; compares throughput and CPU time.
// Usage: fusb_bench [MIB] [ROUNDS]     (defaults 256 and 9)

#include "usb_emu.h"

#include <quarn/quarn_ids.h>
#include <quarn/quarn_prims.h>

#include "fusb.h"
#include "board_zero.h"
#include "plain_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

const int IN_EP = 6;
const int OUT_EP = 2;

struct figures {
  double seconds;
  double thread_cpu;   // the streaming threads: libusb and the code under test
  double process_cpu;  // including the emulated board's thread
  uint64_t bytes;      // received
  uint64_t sent = 0;   // transmitted meanwhile (full duplex)
  double mb_per_s() const { return bytes / seconds / 1e6; }
  // CPU seconds of the streaming threads per MiB moved either way.
  double cpu_per_mib() const { return thread_cpu / ((bytes + sent) / 1048576.0); }
};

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

// Transmits to the board until told to stop; the bytes sent and the
// thread's CPU time.
struct transmitter {
  std::atomic<bool> stop{false};
  uint64_t sent = 0;
  double cpu = 0;

  void run(fusb_devhandle& dev, int block_size, int nblocks)
  {
    double cpu0 = cpu_seconds(RUSAGE_THREAD);
    std::unique_ptr<fusb_ephandle> ep(dev.make_ephandle(OUT_EP, false, block_size, nblocks));
    if (!ep || !ep->start())
      exit(2);
    std::vector<unsigned char> buf(64 << 10, 0x5a);
    while (!stop.load(std::memory_order_relaxed)) {
      int r = ep->write(buf.data(), static_cast<int>(buf.size()));
      if (r < 0)
        exit(2);
      sent += static_cast<uint64_t>(r);
    }
    ep->wait_for_completion();
    ep->stop();
    cpu = cpu_seconds(RUSAGE_THREAD) - cpu0;
  }
};

// Receives `total` bytes through the back end, with a transmit stream on
// the same board meanwhile when `duplex`.
figures through_backend(fusb_devhandle& dev, uint64_t total, int block_size, int nblocks,
                        bool duplex = false)
{
  std::unique_ptr<fusb_ephandle> ep(dev.make_ephandle(IN_EP, true, block_size, nblocks));
  std::vector<unsigned char> buf(64 << 10);
  transmitter tx;
  std::thread tx_thread;
  meter m;
  if (duplex)
    tx_thread = std::thread([&] { tx.run(dev, block_size, nblocks); });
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
  figures f = m.done(got);
  if (duplex) {
    tx.stop = true;
    tx_thread.join();
    f.thread_cpu += tx.cpu;
    f.sent = tx.sent;
  }
  return f;
}

figures plain_libusb(libusb_device_handle* udh, libusb_context* ctx, uint64_t total,
                     int block_size, int nblocks)
{
  meter m;
  int64_t got = plain_loop::receive(udh, ctx, IN_EP, total, block_size, nblocks);
  if (got < 0)
    exit(2);
  return m.done(static_cast<uint64_t>(got));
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
  const uint64_t total = (argc > 1 ? strtoull(argv[1], nullptr, 10) : 256) << 20;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 9;
  const int block_size = fusb_sysconfig::default_block_size();
  const int nblocks = fusb_sysconfig::default_buffer_size() / block_size;

  quarn_test::emulated_bus bus;
  bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
  quarn_board board;
  if (!open_board_zero(board))
    return 2;

  // Each round runs the three next to each other, in an order that turns
  // from round to round, and its ratios pair those runs, so that drift in
  // the machine's speed cancels out.
  std::vector<figures> backend, plain, duplex;
  std::vector<double> ratios, duplex_ratios, both_ratios, cpu_ratios;
  for (int r = 0; r < rounds; r++) {
    for (int k = 0; k < 3; k++) {
      switch ((r + k) % 3) {
      case 0: backend.push_back(through_backend(*board.fusb(), total, block_size, nblocks)); break;
      case 1: plain.push_back(plain_libusb(board.handle(), board.context(), total, block_size, nblocks)); break;
      case 2: duplex.push_back(through_backend(*board.fusb(), total, block_size, nblocks, true)); break;
      }
    }
    ratios.push_back(backend.back().mb_per_s() / plain.back().mb_per_s());
    duplex_ratios.push_back(duplex.back().mb_per_s() / backend.back().mb_per_s());
    both_ratios.push_back((duplex.back().bytes + duplex.back().sent) / duplex.back().seconds / 1e6 /
                          backend.back().mb_per_s());
    cpu_ratios.push_back(backend.back().cpu_per_mib() / plain.back().cpu_per_mib());
  }
  figures b = median(backend), p = median(plain), d = median(duplex);
  auto median_of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double ratio = median_of(ratios);
  std::sort(ratios.begin(), ratios.end());

  printf("%llu MiB from the emulated board, %d blocks of %d bytes, median of %d runs each\n",
         static_cast<unsigned long long>(total >> 20), nblocks, block_size, rounds);
  printf("  fast-USB back end, receive only:   %6.2f MB/s  %.3f s  CPU %.3f s streaming thread"
         " (%.4f s/MiB), %.3f s process\n",
         b.mb_per_s(), b.seconds, b.thread_cpu, b.cpu_per_mib(), b.process_cpu);
  printf("  plain libusb loop, receive only:   %6.2f MB/s  %.3f s  CPU %.3f s streaming thread"
         " (%.4f s/MiB), %.3f s process\n",
         p.mb_per_s(), p.seconds, p.thread_cpu, p.cpu_per_mib(), p.process_cpu);
  printf("  fast-USB back end, full duplex:    %6.2f MB/s  %.3f s  CPU %.3f s both streaming threads"
         " (%.4f s/MiB), %.3f s process; %.2f MB/s transmitted meanwhile\n",
         d.mb_per_s(), d.seconds, d.thread_cpu, d.cpu_per_mib(), d.process_cpu,
         d.sent / d.seconds / 1e6);
  printf("  receive throughput with a transmit stream running / receive alone, median: %.3f\n",
         median_of(duplex_ratios));
  printf("  both directions together in full duplex / receive alone, median: %.3f\n",
         median_of(both_ratios));
  printf("  CPU per MiB, back end / plain loop, median: %.3f\n", median_of(cpu_ratios));
  printf("  throughput ratio back end / plain, median of the rounds' ratios: %.3f"
         " (range %.3f to %.3f; target at least 0.90): %s\n",
         ratio, ratios.front(), ratios.back(), ratio >= 0.9 ? "PASS" : "FAIL");

  return ratio >= 0.9 ? 0 : 1;
}
