// Is every loss reported?  Runs one set-up of real-time streams on the
// emulated bus again and again, and holds each hole that the boards saw
// (input lost, output run dry) against every span the host reported, as a
// user's program would get them: the library's gap spans, or the SoapySDR
// module's warning lines.  A hole is reported when it lies in a span widened
// by the board's FIFO: from the span's start to its end plus the FIFO.
//
//   loss_check SETUP [--runs N] [--seconds S] [--busy]
//     library-duplex  one board, receive and transmit at once through the
//                     library, 20 MB/s each way, 4 blocks of 8 KiB
//     module-duplex   the same through the SoapySDR module, a thread each way
//     module-rx       the module, receive alone
//     three-boards    three boards on one context, each on a bus of its own,
//                     12 MB/s each, a thread each, receive alone
//     start           a board at 1 GiB/s that outruns the start of a
//                     stream of 256 blocks of 512 bytes
//     steady-rx       the module, receive alone at 40 MB/s with its default
//                     blocks (1 MiB of 16 KiB), a reader that never pauses
//     steady-duplex   the same both ways at 20 MB/s each (40 MB/s on the bus)
//   --busy            two busy loops beside it, on the same two cores
//
// Readers and writers pause for 0-4 ms after 30% of their calls, but in the
// steady set-ups, which show how often the host reports a gap where the
// board lost nothing.  Prints a line a run (holes, those outside every span, spans, those without a hole)
// and the totals; exits 1 when a hole lay outside every span.

#include "usb_emu.h"

#include <quarn/fusb.h>
#include <quarn/quarn_board.h>
#include <quarn/quarn_ids.h>

#ifdef QUARN_SOAPY_MODULE_DIR
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace quarn_test;
using steady = std::chrono::steady_clock;

const uint64_t FIFO = 16384;
const int IN_EP = 6, OUT_EP = 2;

struct span {
  uint64_t start, end;  // end: fusb_gap_span::OPEN while not caught up
  bool kept;            // false: one of many whose places were not kept
};

// The spans of one stream, gathered from snapshots taken after each call.
class span_record {
public:
  void update(const fusb_gap_spans& g)
  {
    for (uint64_t k = 0; k < g.count; k++) {
      const fusb_gap_span* s = g.span(k);
      if (k >= d_all.size())
        d_all.push_back(s ? span{s->start, s->end, true} : span{0, 0, false});
      else if (s)
        d_all[k] = {s->start, s->end, true};
    }
  }
  void add(const span& s) { d_all.push_back(s); }
  const std::vector<span>& all() const { return d_all; }

private:
  std::vector<span> d_all;
};

// One direction of one stream: the holes its board saw that the program
// met, and the spans the host reported.
struct direction {
  std::string name;
  std::vector<uint64_t> holes;
  std::vector<span> spans;
};

struct tally {
  uint64_t holes = 0, outside = 0, spans = 0, empty = 0, unkept = 0;
};

bool covers(const span& s, uint64_t hole)
{
  return s.kept && s.start <= hole && (s.end == fusb_gap_span::OPEN || hole <= s.end + FIFO);
}

tally judge(const direction& d, bool verbose)
{
  tally t;
  t.holes = d.holes.size();
  t.spans = d.spans.size();
  for (uint64_t h : d.holes) {
    bool in = std::any_of(d.spans.begin(), d.spans.end(), [&](const span& s) { return covers(s, h); });
    if (!in) {
      t.outside++;
      if (verbose) {
        // The spans on either side of it.
        std::string near;
        const span* before = nullptr;
        const span* after = nullptr;
        for (const span& s : d.spans) {
          if (s.kept && s.start <= h && (!before || s.start >= before->start))
            before = &s;
          if (s.kept && s.start > h && (!after || s.start < after->start))
            after = &s;
        }
        for (const span* s : {before, after})
          if (s)
            near += " " + std::to_string(s->start) + "-" +
                    (s->end == fusb_gap_span::OPEN ? "" : std::to_string(s->end));
        printf("  %s: hole at %" PRIu64 " outside every span (nearest:%s)\n", d.name.c_str(), h,
               near.c_str());
      }
    }
  }
  for (const span& s : d.spans) {
    if (!s.kept) {
      t.unkept++;
      continue;
    }
    bool any = std::any_of(d.holes.begin(), d.holes.end(), [&](uint64_t h) { return covers(s, h); });
    t.empty += any ? 0 : 1;
    if (!any && verbose && getenv("LOSS_CHECK_SHOW_EMPTY"))
      printf("  %s: span %" PRIu64 "-%s without a hole\n", d.name.c_str(), s.start,
             s.end == fusb_gap_span::OPEN ? "" : std::to_string(s.end).c_str());
  }
  return t;
}

// Pauses after 30% of calls, for 0 to 4 ms.
class pauser {
public:
  explicit pauser(unsigned seed) : d_rng(seed) {}
  void maybe()
  {
    if (std::uniform_real_distribution<double>(0, 1)(d_rng) < 0.3)
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<int>(0, 4000)(d_rng)));
  }

private:
  std::mt19937 d_rng;
};

// The holes of a board before the bytes its program met.
std::vector<uint64_t> met(const std::vector<uint64_t>& places, uint64_t before)
{
  std::vector<uint64_t> v;
  for (uint64_t p : places)
    if (p < before)
      v.push_back(p);
  return v;
}

// ---- through the library ----

void read_for(fusb_ephandle* rx, double seconds, unsigned seed, uint64_t* got, span_record* rec)
{
  pauser p(seed);
  std::vector<unsigned char> buf(8192);
  for (auto until = steady::now() + std::chrono::duration<double>(seconds); steady::now() < until;) {
    int n = rx->read(buf.data(), static_cast<int>(buf.size()));
    rec->update(fusb_sysconfig::stream_gap_spans(rx));
    if (n < 0)
      break;
    *got += static_cast<uint64_t>(n);
    p.maybe();
  }
}

void write_for(fusb_ephandle* tx, double seconds, unsigned seed, uint64_t* sent, span_record* rec)
{
  pauser p(seed);
  std::vector<unsigned char> buf(8192, 0x5a);
  for (auto until = steady::now() + std::chrono::duration<double>(seconds); steady::now() < until;) {
    int n = tx->write(buf.data(), static_cast<int>(buf.size()));
    rec->update(fusb_sysconfig::stream_gap_spans(tx));
    if (n < 0)
      break;
    *sent += static_cast<uint64_t>(n);
    p.maybe();
  }
}

struct boards {
  emulated_bus bus;
  std::vector<emulated_device*> dev;
  quarn_board first;  // its context is every board's
  std::vector<libusb_device_handle*> udh;
  std::vector<std::unique_ptr<fusb_devhandle>> fusb;

  ~boards()
  {
    fusb.clear();
    for (size_t i = 1; i < udh.size(); i++)
      quarn_close_interface(udh[i]);
  }
  bool open(int n, uint64_t rate, uint64_t bus_rate, bool own)
  {
    for (int i = 0; i < n; i++) {
      dev.push_back(&bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID));
      dev.back()->set_stream(stream_kind::sequence32);
      dev.back()->set_realtime(rate, FIFO, bus_rate);
      dev.back()->set_own_bus(own);
      bus.set_speed(*dev.back(), emulated_bus::speed_carrying(bus_rate));
    }
    if (!first.start())
      return false;
    for (int i = 0; i < n; i++) {
      libusb_device* d = quarn_find_device(i, false, first.context());
      if (!d)
        return false;
      if (i == 0) {
        if (first.open(d, 0, 0) != 0)
          return false;
        udh.push_back(first.handle());
        continue;
      }
      libusb_device_handle* h = quarn_open_interface(d, 0, 0);
      if (!h)
        return false;
      udh.push_back(h);
      fusb.emplace_back(fusb_sysconfig::make_devhandle(h, first.context()));
    }
    return true;
  }
  fusb_devhandle* handle(int i) { return i == 0 ? first.fusb() : fusb[static_cast<size_t>(i) - 1].get(); }
};

bool library_duplex(double seconds, unsigned seed, std::vector<direction>* out)
{
  boards b;
  if (!b.open(1, 20000000, USB2_BUS_RATE, false))
    return false;
  std::unique_ptr<fusb_ephandle> rx(b.handle(0)->make_ephandle(IN_EP, true, 8192, 4));
  std::unique_ptr<fusb_ephandle> tx(b.handle(0)->make_ephandle(OUT_EP, false, 8192, 4));
  if (!rx || !tx || !rx->start() || !tx->start())
    return false;
  uint64_t got = 0, sent = 0;
  span_record rrec, trec;
  std::thread writer([&] { write_for(tx.get(), seconds, seed * 2 + 1, &sent, &trec); });
  read_for(rx.get(), seconds, seed * 2, &got, &rrec);
  writer.join();
  tx->wait_for_completion();
  rrec.update(fusb_sysconfig::stream_gap_spans(rx.get()));
  trec.update(fusb_sysconfig::stream_gap_spans(tx.get()));
  rx->stop();
  tx->stop();
  realtime_report r = b.dev[0]->realtime();
  out->push_back({"rx", met(r.losses, got), rrec.all()});
  out->push_back({"tx", met(r.dry_spells, sent), trec.all()});
  return true;
}

bool three_boards(double seconds, unsigned seed, std::vector<direction>* out)
{
  const int N = 3;
  boards b;
  if (!b.open(N, 12000000, USB2_BUS_RATE, true))
    return false;
  std::vector<std::unique_ptr<fusb_ephandle>> rx;
  for (int i = 0; i < N; i++) {
    rx.emplace_back(b.handle(i)->make_ephandle(IN_EP, true, 8192, 4));
    if (!rx.back() || !rx.back()->start())
      return false;
  }
  std::vector<uint64_t> got(N, 0);
  std::vector<span_record> rec(N);
  std::vector<std::thread> readers;
  for (int i = 0; i < N; i++)
    readers.emplace_back([&, i] { read_for(rx[i].get(), seconds, seed * 3 + i, &got[i], &rec[i]); });
  for (std::thread& t : readers)
    t.join();
  for (int i = 0; i < N; i++) {
    rec[i].update(fusb_sysconfig::stream_gap_spans(rx[i].get()));
    rx[i]->stop();
    out->push_back({"board " + std::to_string(i), met(b.dev[i]->realtime().losses, got[i]),
                    rec[i].all()});
  }
  return true;
}

bool outrun_start(double, unsigned, std::vector<direction>* out)
{
  const uint64_t RATE = 1ull << 30, BUS = 2ull << 30;
  boards b;
  if (!b.open(1, RATE, BUS, false))
    return false;
  std::unique_ptr<fusb_ephandle> rx(b.handle(0)->make_ephandle(IN_EP, true, 512, 256));
  if (!rx || !rx->start())
    return false;
  std::vector<unsigned char> buf(65536);
  uint64_t got = 0;
  span_record rec;
  while (got < (1u << 20)) {
    int n = rx->read(buf.data(), static_cast<int>(buf.size()));
    rec.update(fusb_sysconfig::stream_gap_spans(rx.get()));
    if (n <= 0)
      break;
    got += static_cast<uint64_t>(n);
  }
  rx->stop();
  out->push_back({"rx", met(b.dev[0]->realtime().losses, got), rec.all()});
  return true;
}

// ---- through the SoapySDR module ----

#ifdef QUARN_SOAPY_MODULE_DIR

std::mutex s_log_lock;
std::vector<std::string> s_log;

void keep_line(const SoapySDRLogLevel, const char* message)
{
  std::lock_guard<std::mutex> g(s_log_lock);
  s_log.push_back(message);
}

// The module's warning lines for `what` ("overrun", "underrun") as spans.
std::vector<span> spans_of(const std::vector<std::string>& lines, const std::string& what)
{
  std::vector<span> v;
  const std::string at = "quarn: " + what + " at byte ";
  for (const std::string& l : lines) {
    if (l.find("quarn: " + what + " of the stream") == 0) {
      v.push_back({0, 0, false});
      continue;
    }
    if (l.find(at) != 0)
      continue;
    span s{strtoull(l.c_str() + at.size(), nullptr, 10), fusb_gap_span::OPEN, true};
    size_t up = l.find("caught up at byte ");
    if (up != std::string::npos)
      s.end = strtoull(l.c_str() + up + 18, nullptr, 10);
    v.push_back(s);
  }
  return v;
}

struct module_setup {
  bool duplex;
  uint64_t rate;        // each way
  bool steady;          // no pauses, the module's default blocks
};

bool module(const module_setup& m, double seconds, unsigned seed, std::vector<direction>* out)
{
  const bool duplex = m.duplex;
  boards b;
  b.dev.push_back(&b.bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID));
  b.dev[0]->set_stream(stream_kind::sequence32);
  b.dev[0]->set_realtime(m.rate, FIFO);
  {
    std::lock_guard<std::mutex> g(s_log_lock);
    s_log.clear();
  }
  SoapySDR::Device* dev = SoapySDR::Device::make("driver=quarn");
  if (!dev)
    return false;
  const SoapySDR::Kwargs args = m.steady ? SoapySDR::Kwargs()
                                         : SoapySDR::Kwargs{{"block_size", "8192"}, {"nblocks", "4"}};
  SoapySDR::Stream* rx = dev->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0}, args);
  SoapySDR::Stream* tx = duplex ? dev->setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, {0}, args) : nullptr;
  dev->activateStream(rx);
  if (tx)
    dev->activateStream(tx);
  uint64_t got = 0, sent = 0;
  std::thread writer;
  if (tx)
    writer = std::thread([&] {
      pauser p(seed * 2 + 1);
      std::vector<uint32_t> buf(2048, 0x5a5a5a5a);
      for (auto until = steady::now() + std::chrono::duration<double>(seconds); steady::now() < until;) {
        const void* buffs[] = {buf.data()};
        int flags = 0;
        int n = dev->writeStream(tx, buffs, buf.size(), flags, 0, 100000);
        if (n > 0)
          sent += static_cast<uint64_t>(n) * 4;
        else if (n != SOAPY_SDR_TIMEOUT)
          break;
        if (!m.steady)
          p.maybe();
      }
    });
  pauser p(seed * 2);
  std::vector<uint32_t> buf(2048);
  for (auto until = steady::now() + std::chrono::duration<double>(seconds); steady::now() < until;) {
    void* buffs[] = {buf.data()};
    int flags = 0;
    long long t = 0;
    int n = dev->readStream(rx, buffs, buf.size(), flags, t, 100000);
    if (n > 0)
      got += static_cast<uint64_t>(n) * 4;
    else if (n != SOAPY_SDR_OVERFLOW && n != SOAPY_SDR_TIMEOUT)
      break;
    if (!m.steady)
      p.maybe();
  }
  if (writer.joinable())
    writer.join();
  dev->deactivateStream(rx);
  if (tx)
    dev->deactivateStream(tx);
  dev->closeStream(rx);
  if (tx)
    dev->closeStream(tx);
  SoapySDR::Device::unmake(dev);
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(s_log_lock);
    lines = s_log;
  }
  realtime_report r = b.dev[0]->realtime();
  out->push_back({"rx", met(r.losses, got), spans_of(lines, "overrun")});
  if (duplex)
    out->push_back({"tx", met(r.dry_spells, sent), spans_of(lines, "underrun")});
  return true;
}

#endif

// Two processes that spin on the two CPUs this one keeps to.
std::vector<pid_t> busy_loops()
{
  cpu_set_t all, two;
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof(all), &all) == 0) {
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; c++)
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &two);
        n++;
      }
    sched_setaffinity(0, sizeof(two), &two);
  }
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      for (volatile unsigned long x = 0;; x++) {
      }
    }
    if (pid > 0)
      pids.push_back(pid);
  }
  return pids;
}

int usage()
{
  fprintf(stderr, "usage: loss_check library-duplex|module-duplex|module-rx|three-boards|start|"
                  "steady-rx|steady-duplex [--runs N] [--seconds S] [--busy]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv)
{
  run_under_umockdev(argc, argv);
  if (argc < 2)
    return usage();
  const std::string setup = argv[1];
  int runs = 20;
  double seconds = 1.5;
  bool busy = false;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = atoi(argv[++i]);
    else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
      seconds = atof(argv[++i]);
    else if (strcmp(argv[i], "--busy") == 0)
      busy = true;
    else
      return usage();
  }
#ifdef QUARN_SOAPY_MODULE_DIR
  setenv("SOAPY_SDR_PLUGIN_PATH", QUARN_SOAPY_MODULE_DIR, 1);
  SoapySDR::registerLogHandler(keep_line);
  SoapySDR::setLogLevel(SOAPY_SDR_WARNING);
#endif
  bool (*run)(double, unsigned, std::vector<direction>*) = nullptr;
  if (setup == "library-duplex")
    run = library_duplex;
  else if (setup == "three-boards")
    run = three_boards;
  else if (setup == "start")
    run = outrun_start;
#ifdef QUARN_SOAPY_MODULE_DIR
  else if (setup == "module-duplex")
    run = [](double s, unsigned seed, std::vector<direction>* o) {
      return module({true, 20000000, false}, s, seed, o);
    };
  else if (setup == "module-rx")
    run = [](double s, unsigned seed, std::vector<direction>* o) {
      return module({false, 20000000, false}, s, seed, o);
    };
  else if (setup == "steady-rx")
    run = [](double s, unsigned seed, std::vector<direction>* o) {
      return module({false, 40000000, true}, s, seed, o);
    };
  else if (setup == "steady-duplex")
    run = [](double s, unsigned seed, std::vector<direction>* o) {
      return module({true, 20000000, true}, s, seed, o);
    };
#endif
  else
    return usage();

  std::vector<pid_t> loops = busy ? busy_loops() : std::vector<pid_t>();
  tally all;
  int runs_missed = 0, runs_false = 0;
  for (int i = 0; i < runs; i++) {
    std::vector<direction> dirs;
    if (!run(seconds, static_cast<unsigned>(i + 1), &dirs)) {
      fprintf(stderr, "loss_check: run %d could not stream\n", i + 1);
      all.outside++;
      continue;
    }
    tally t;
    std::string line;
    for (const direction& d : dirs) {
      tally x = judge(d, true);
      line += "  " + d.name + ": " + std::to_string(x.holes) + " holes, " +
              std::to_string(x.outside) + " outside, " + std::to_string(x.spans) + " spans, " +
              std::to_string(x.empty) + " without a hole" +
              (x.unkept ? ", " + std::to_string(x.unkept) + " not kept" : "");
      t.holes += x.holes, t.outside += x.outside, t.spans += x.spans, t.empty += x.empty;
      t.unkept += x.unkept;
    }
    printf("run %d:%s\n", i + 1, line.c_str());
    fflush(stdout);
    runs_missed += t.outside ? 1 : 0;
    runs_false += t.empty ? 1 : 0;
    all.holes += t.holes, all.outside += t.outside, all.spans += t.spans, all.empty += t.empty;
    all.unkept += t.unkept;
  }
  for (pid_t p : loops) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  printf("%s%s: %d runs; %" PRIu64 " holes, %" PRIu64 " outside every span (in %d runs); %" PRIu64
         " spans, %" PRIu64 " without a hole (in %d runs)\n",
         setup.c_str(), busy ? " beside two busy loops" : "", runs, all.holes, all.outside,
         runs_missed, all.spans, all.empty, runs_false);
  return all.outside ? 1 : 0;
}
