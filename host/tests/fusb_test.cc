// Fast-USB streaming through the libusb-1.0 back end, against the emulated
// board: every byte checked against what the board sent.

#include "fusb_fixture.h"
#include "stderr_capture.h"
#include "stream_checker.h"
#include "usb_emu.h"

#include <quarn/quarn_ids.h>
#include <quarn/quarn_log.h>
#include <quarn/quarn_prims.h>

#include "fusb.h"
#include "fusb_libusb1.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>
#include <pthread.h>
#include <string>
#include <thread>
#include <utility>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace {

using namespace fusb_fixture;

static_assert(!std::is_copy_constructible<fusb_devhandle>::value, "not copyable");
static_assert(!std::is_copy_assignable<fusb_devhandle>::value, "not assignable");
static_assert(!std::is_copy_constructible<fusb_ephandle>::value, "not copyable");
static_assert(!std::is_copy_assignable<fusb_ephandle>::value, "not assignable");
static_assert(std::has_virtual_destructor<fusb_devhandle>::value, "deleted through the base");
static_assert(std::has_virtual_destructor<fusb_ephandle>::value, "deleted through the base");
static_assert(std::is_base_of<fusb_devhandle, fusb_devhandle_libusb1>::value, "a device handle");

TEST(FusbSysconfig, Sizes)
{
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(fusb_sysconfig::max_block_size(), 16384);
    EXPECT_EQ(fusb_sysconfig::default_block_size(), 4096);
    EXPECT_EQ(fusb_sysconfig::default_buffer_size(), 1048576);
  }
  // The defaults stream; make_ephandle's table below covers the refusals.
  EXPECT_EQ(fusb_sysconfig::check_stream(6, fusb_sysconfig::default_block_size(),
                                         fusb_sysconfig::default_buffer_size() /
                                             fusb_sysconfig::default_block_size()),
            "");
}

TEST(FusbSysconfig, MakeDevhandlePassesItsArgumentsOn)
{
  std::unique_ptr<fusb_devhandle> a(fusb_sysconfig::make_devhandle(nullptr, nullptr));
  std::unique_ptr<fusb_devhandle> b(fusb_sysconfig::make_devhandle(nullptr, nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->get_usb_dev_handle(), nullptr);
  // The back end's classes are not exported; the object's own type
  // information still names its class.
  ASSERT_STREQ(typeid(*a).name(), "22fusb_devhandle_libusb1");
  EXPECT_EQ(static_cast<fusb_devhandle_libusb1&>(*a).get_context(), nullptr);

  // A null libusb handle is refused when an endpoint is asked for.
  stderr_capture err;
  EXPECT_EQ(a->make_ephandle(IN_EP, true, 4096, 4), nullptr);
  EXPECT_EQ(err.finish(), "quarn: make_ephandle: no libusb device handle\n");
  // Another back end's handle, or none, has no failure to tell.
  EXPECT_EQ(fusb_sysconfig::stream_error(nullptr), 0);
}

// A program's log handler gets each message with its level and the text
// that standard error would get, less the last newline; nothing goes to
// standard error meanwhile, and a null handler sends the messages back.
std::vector<std::pair<int, std::string>> s_logged;

void keep_message(int level, const char* message)
{
  s_logged.emplace_back(level, message);
}

TEST(LibraryLog, AHandlerGetsTheMessagesInsteadOfStandardError)
{
  std::unique_ptr<fusb_devhandle> a(fusb_sysconfig::make_devhandle(nullptr, nullptr));
  s_logged.clear();
  stderr_capture err;
  EXPECT_EQ(quarn_set_log_handler(&keep_message), nullptr);
  EXPECT_EQ(a->make_ephandle(IN_EP, true, 4096, 0), nullptr);
  EXPECT_EQ(a->make_ephandle(IN_EP, true, 1000, 4), nullptr);
  EXPECT_EQ(quarn_set_log_handler(nullptr), &keep_message);
  EXPECT_EQ(a->make_ephandle(IN_EP, true, 4096, 4), nullptr);
  EXPECT_EQ(err.finish(), "quarn: make_ephandle: no libusb device handle\n");
  using logged = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(s_logged, (logged{{QUARN_LOG_ERROR, "quarn: make_ephandle: no libusb device handle"},
                              {QUARN_LOG_ERROR, "quarn: make_ephandle: no libusb device handle"}}));
}

// A thread's own handler gets that thread's messages ahead of the
// process's, and no other thread's; set back, the process's gets them
// again.  So a module keeps its messages while another has the process's.
std::vector<std::pair<int, std::string>> s_thread_logged;

void keep_thread_message(int level, const char* message)
{
  s_thread_logged.emplace_back(level, message);
}

TEST(LibraryLog, AThreadsHandlerComesFirstOnThatThreadAlone)
{
  std::unique_ptr<fusb_devhandle> a(fusb_sysconfig::make_devhandle(nullptr, nullptr));
  s_logged.clear();
  s_thread_logged.clear();
  quarn_log_handler before = quarn_set_log_handler(&keep_message);
  EXPECT_EQ(quarn_set_thread_log_handler(&keep_thread_message), nullptr);
  EXPECT_EQ(a->make_ephandle(IN_EP, true, 4096, 0), nullptr);
  std::thread([&] { EXPECT_EQ(a->make_ephandle(IN_EP, true, 1000, 4), nullptr); }).join();
  EXPECT_EQ(quarn_set_thread_log_handler(nullptr), &keep_thread_message);
  EXPECT_EQ(a->make_ephandle(IN_EP, true, 4096, 4), nullptr);
  quarn_set_log_handler(before);
  const std::string none = "quarn: make_ephandle: no libusb device handle";
  using logged = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(s_thread_logged, (logged{{QUARN_LOG_ERROR, none}}));
  EXPECT_EQ(s_logged, (logged{{QUARN_LOG_ERROR, none}, {QUARN_LOG_ERROR, none}}));
}

// Messages less important than the level are not sent; the level comes
// back as it was.
TEST(LibraryLog, TheLevelHoldsBackLesserMessages)
{
  std::unique_ptr<fusb_devhandle> a(fusb_sysconfig::make_devhandle(nullptr, nullptr));
  s_logged.clear();
  quarn_log_handler before = quarn_set_log_handler(&keep_message);
  const int usual = quarn_set_log_level(-1);  // not even errors
  EXPECT_EQ(a->make_ephandle(IN_EP, true, 4096, 4), nullptr);
  EXPECT_EQ(quarn_set_log_level(usual), -1);
  EXPECT_EQ(a->make_ephandle(IN_EP, true, 4096, 4), nullptr);
  quarn_set_log_handler(before);
  EXPECT_EQ(s_logged.size(), 1u);
}

// The base classes on their own: what they store, and the virtual
// destructor reaching a back end.
class counting_ephandle : public fusb_ephandle {
public:
  counting_ephandle(int bs, int* destroyed) : fusb_ephandle(3, false, bs, 7), d_destroyed(destroyed) {}
  ~counting_ephandle() override { ++*d_destroyed; }
  bool start() override { return d_started = true; }
  bool stop() override { d_started = false; return true; }
  int write(const void*, int n) override { return n; }
  int read(void*, int) override { return -1; }
  void wait_for_completion() override {}
  bool started() const { return d_started; }
  int endpoint() const { return d_endpoint; }
  int nblocks() const { return d_nblocks; }
  bool input() const { return d_input_p; }
private:
  int* d_destroyed;
};

TEST(FusbEphandle, StoresItsArgumentsUnchecked)
{
  int destroyed = 0;
  for (int bs : {0, -512, 1, 4096}) {
    counting_ephandle* ep = new counting_ephandle(bs, &destroyed);
    EXPECT_EQ(ep->block_size(), bs);
    EXPECT_FALSE(ep->started());
    EXPECT_EQ(ep->endpoint(), 3);
    EXPECT_EQ(ep->nblocks(), 7);
    EXPECT_FALSE(ep->input());
    fusb_ephandle* base = ep;
    delete base;
  }
  EXPECT_EQ(destroyed, 4);
}

TEST_F(Fusb, DevhandleKeepsTheLibusbHandleOpen)
{
  EXPECT_EQ(d_dev->get_usb_dev_handle(), d_udh);
  std::unique_ptr<fusb_devhandle> other(fusb_sysconfig::make_devhandle(d_udh, d_ctx));
  EXPECT_NE(other.get(), d_dev.get());
  EXPECT_EQ(static_cast<fusb_devhandle_libusb1&>(*other).get_context(), d_ctx);
  other.reset();
  d_dev.reset();
  // Still open and usable.
  unsigned char b[2] = {};
  EXPECT_EQ(write_cmd(d_udh, 0x01, 0, 0, b, 2), 2);
}

TEST_F(Fusb, MakeEphandleRefusesWhatCannotStream)
{
  struct bad_case {
    int endpoint, block_size, nblocks;
    const char* line;
  };
  const bad_case cases[] = {
    {0, 4096, 4, "quarn: make_ephandle: endpoint 0 outside 1..15\n"},
    {16, 4096, 4, "quarn: make_ephandle: endpoint 16 outside 1..15\n"},
    {-1, 4096, 4, "quarn: make_ephandle: endpoint -1 outside 1..15\n"},
    {IN_EP, 4096, 0, "quarn: make_ephandle: 0 blocks, at least 1 needed\n"},
    {IN_EP, 4096, -3, "quarn: make_ephandle: -3 blocks, at least 1 needed\n"},
    {IN_EP, 0, 4, "quarn: make_ephandle: block size 0 is not a multiple of 512 from 512 to 16384\n"},
    {IN_EP, 1000, 4, "quarn: make_ephandle: block size 1000 is not a multiple of 512 from 512 to 16384\n"},
    {IN_EP, -512, 4, "quarn: make_ephandle: block size -512 is not a multiple of 512 from 512 to 16384\n"},
    {IN_EP, 16896, 4, "quarn: make_ephandle: block size 16896 is not a multiple of 512 from 512 to 16384\n"},
    {IN_EP, 16384, 1024,
     "quarn: make_ephandle: 1024 blocks of 16384 bytes need 17301504 bytes of usbfs memory, "
     "over the 16777216 that the kernel has for all streams; raise it as root, e.g. echo 256 > "
     "/sys/module/usbcore/parameters/usbfs_memory_mb\n"},
    {IN_EP, 16384, 0x7fffffff,
     "quarn: make_ephandle: 2147483647 blocks, more than the 16384 that a stream may have\n"},
    {IN_EP, 512, 16385, "quarn: make_ephandle: 16385 blocks, more than the 16384 that a stream may have\n"},
  };
  for (const bad_case& c : cases) {
    for (bool input : {true, false}) {
      stderr_capture err;
      EXPECT_EQ(d_dev->make_ephandle(c.endpoint, input, c.block_size, c.nblocks), nullptr);
      EXPECT_EQ(err.finish(), c.line);
    }
  }
  // The limits themselves are fine.
  for (auto [bs, n] : {std::pair{16384, 992}, std::pair{512, 1}, std::pair{16384, 1}}) {
    std::unique_ptr<fusb_ephandle> ep(d_dev->make_ephandle(15, true, bs, n));
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->block_size(), bs);
  }
}

TEST_F(Fusb, InputStreamsEveryByteInOrder)
{
  struct stream_case {
    int block_size, nblocks;
    uint64_t bytes;
    std::vector<int> chunks;
  };
  const stream_case cases[] = {
    {16384, 1, 1 << 20, {16384}},
    {16384, 64, 2 << 20, {1, 3, 511, 16384, 65536, 10000, 7}},
    {512, 1, 256 << 10, {512, 100, 1000}},
    {512, 32, 1 << 20, {4096, 1, 513}},
    {4096, 256, 2 << 20, {65536, 4095, 4097}},
    {fusb_sysconfig::default_block_size(),
     fusb_sysconfig::default_buffer_size() / fusb_sysconfig::default_block_size(), 2 << 20,
     {8192, 2, 30000}},
  };
  uint64_t total = 0;
  for (const stream_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nblocks << " blocks of " << c.block_size);
    // A new stream starts wherever the board is now.
    stream_checker chk(stream_kind::sequence32, d_board->bytes_streamed());
    std::unique_ptr<fusb_ephandle> ep = input(c.block_size, c.nblocks);
    ASSERT_NE(ep, nullptr);
    ASSERT_TRUE(ep->start());
    EXPECT_EQ(read_checked(*ep, chk, c.bytes, c.chunks), c.bytes)
        << "first bad byte " << chk.first_bad();
    ASSERT_TRUE(ep->stop());
    total += c.bytes;
  }
  EXPECT_GE(total, 8u << 20);
}

TEST_F(Fusb, LossesAreSeenByTheCheck)
{
  struct loss_case {
    const char* name;
    uint64_t stream_faults::*fault;
    uint64_t at;  // from where the stream starts
  };
  const loss_case cases[] = {
    {"one lost packet", &stream_faults::lose_packet_at, 300 * 512},
    {"one lost 16 KiB block", &stream_faults::lose_block_at, 20 * 16384},
  };
  for (const loss_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each stream starts wherever the board is now.
    const uint64_t start = d_board->bytes_streamed();
    stream_faults f;
    f.*c.fault = start + c.at;
    std::unique_ptr<fusb_ephandle> ep = faulty_input(f, 16384, 8);
    ASSERT_NE(ep, nullptr);
    stream_checker chk(stream_kind::sequence32, start);
    read_checked(*ep, chk, 1 << 20, {5000});
    // The first 32-bit value that is not the one due.
    EXPECT_EQ((chk.first_bad() - start) / 4 * 4, c.at);
  }
}

TEST_F(Fusb, ShortTransferContributesItsBytesOnly)
{
  stream_faults f;
  f.short_packet_at = 5 * 4096 + 1000;
  std::unique_ptr<fusb_ephandle> ep = faulty_input(f, 4096, 4);
  ASSERT_NE(ep, nullptr);
  stream_checker chk(stream_kind::sequence32);
  EXPECT_EQ(read_checked(*ep, chk, 64 << 10, {3000}), 64u << 10) << chk.first_bad();
}

TEST_F(Fusb, StallEndsTheStreamWithOneLine)
{
  stream_faults f;
  f.stall_at = 10 * 4096;
  std::unique_ptr<fusb_ephandle> ep = faulty_input(f, 4096, 4);
  ASSERT_NE(ep, nullptr);
  stream_checker chk(stream_kind::sequence32);
  bool failed = false;
  stderr_capture err;
  EXPECT_EQ(read_checked(*ep, chk, 1 << 20, {3000}, &failed), 10u * 4096);
  EXPECT_TRUE(failed);
  std::vector<unsigned char> buf(100);
  EXPECT_EQ(ep->read(buf.data(), 100), -1);  // stays failed, silently
  EXPECT_EQ(fusb_sysconfig::stream_error(ep.get()), LIBUSB_ERROR_PIPE);
  EXPECT_TRUE(ep->stop());
  EXPECT_EQ(err.finish(), "quarn: endpoint 0x86: transfer failed: Pipe error\n");
  // A new start begins without a failure.
  ASSERT_TRUE(ep->start());
  EXPECT_EQ(fusb_sysconfig::stream_error(ep.get()), 0);
  ep->stop();
}

// usbfs counts the bytes a transfer got before it stalled or failed: they
// are delivered, the failure is told once, and the stream starts again
// where the board goes on, however it starts: the same handle stopped and
// started, a new handle on the device, or the board opened anew.  A stall
// holds until the host clears it: the library does where a stream of the
// device starts again, and SetInterface does for a new open.
TEST_F(Fusb, RestartAfterAFailureThatCarriedData)
{
  const struct {
    const char* name;
    uint64_t stream_faults::*fault;
    int error;
    const char* line;
  } faults[] = {
    {"stall", &stream_faults::stall_at, LIBUSB_ERROR_PIPE,
     "quarn: endpoint 0x86: transfer failed: Pipe error\n"},
    {"transaction error", &stream_faults::error_at, LIBUSB_ERROR_IO,
     "quarn: endpoint 0x86: transfer failed: Input/output error\n"},
  };
  enum restart { SAME_HANDLE, NEW_HANDLE, NEW_OPEN };
  for (const auto& c : faults) {
    for (restart how : {SAME_HANDLE, NEW_HANDLE, NEW_OPEN}) {
      SCOPED_TRACE(std::string(c.name) + ", restart " + std::to_string(how));
      const uint64_t start = d_board->bytes_streamed(), at = 10 * 4096 + 1000;
      stream_faults f;
      f.*c.fault = start + at;
      std::unique_ptr<fusb_ephandle> ep = faulty_input(f, 4096, 4);
      ASSERT_NE(ep, nullptr);
      stream_checker chk(stream_kind::sequence32, start);
      bool failed = false;
      stderr_capture err;
      EXPECT_EQ(read_checked(*ep, chk, 1 << 20, {3000}, &failed), at) << "the bytes before it";
      EXPECT_TRUE(failed);
      EXPECT_EQ(fusb_sysconfig::stream_error(ep.get()), c.error);
      EXPECT_TRUE(ep->stop());
      if (how != SAME_HANDLE)
        ep.reset();
      if (how == NEW_OPEN) {
        d_dev.reset();
        quarn_close_interface(d_udh);
        d_udh = quarn_open_interface(quarn_find_device(0, false, d_ctx), 0, 0);
        ASSERT_NE(d_udh, nullptr);
        d_dev.reset(fusb_sysconfig::make_devhandle(d_udh, d_ctx));
      }
      if (!ep) {
        // The old handle's bytes went with it: the stream goes on from the
        // board's next one.
        chk = stream_checker(stream_kind::sequence32, d_board->bytes_streamed());
        ep = input(4096, 4);
      }
      ASSERT_TRUE(ep->start());
      EXPECT_EQ(read_checked(*ep, chk, 100000, {7000}), 100000u) << "first bad byte " << chk.first_bad();
      EXPECT_TRUE(ep->stop());
      EXPECT_EQ(err.finish(), c.line);
    }
  }
}

// A stream that failed is stopped before it starts again.
TEST_F(Fusb, StartRefusesAStreamThatFailed)
{
  stream_faults f;
  f.stall_at = 4 * 4096;
  std::unique_ptr<fusb_ephandle> ep = faulty_input(f, 4096, 4);
  ASSERT_NE(ep, nullptr);
  std::vector<unsigned char> buf(65536);
  stderr_capture err;
  while (ep->read(buf.data(), static_cast<int>(buf.size())) >= 0) {
  }
  EXPECT_FALSE(ep->start());
  EXPECT_EQ(err.finish(), "quarn: endpoint 0x86: transfer failed: Pipe error\n"
                          "quarn: endpoint 0x86: cannot start: the stream has failed (Pipe "
                          "error); stop it first\n");
  EXPECT_TRUE(ep->stop());
  EXPECT_TRUE(ep->start());
  EXPECT_GT(ep->read(buf.data(), 100), 0);
}

// A transfer cancelled while the board was sending it comes back with what
// it got; stop keeps it, and the stream goes on from it.
TEST_F(Fusb, CancelledTransferBringsItsData)
{
  std::unique_ptr<fusb_ephandle> ep = input(4096, 8);
  stream_checker chk(stream_kind::sequence32);
  ASSERT_TRUE(ep->start());
  int with_data = 0;
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(read_checked(*ep, chk, 30000, {5000}), 30000u) << chk.first_bad();
    uint64_t sent = d_board->bytes_streamed();
    d_board->clear_events();
    ASSERT_TRUE(ep->stop());
    int discards = 0;
    for (const usb_event& e : d_board->events())
      discards += e.kind == usb_event::discard;
    // With transfers in flight, the one under way came back with a packet.
    EXPECT_EQ(d_board->bytes_streamed(), sent + (discards ? 512 : 0));
    with_data += discards > 0;
    ASSERT_TRUE(ep->start());
  }
  EXPECT_GE(with_data, 3) << "too few stops met a transfer in flight";
  EXPECT_EQ(read_checked(*ep, chk, 100000, {65536}), 100000u) << chk.first_bad();
}

// The kernel's usbfs memory is one pool for every process: when what is
// left of it cannot hold a stream, start fails and says how to raise it.
TEST_F(Fusb, UsbfsMemoryUsedUpFailsTheStartWithTheWayOut)
{
  d_bus.set_usbfs_memory(1 << 20);  // the rest taken by other processes
  std::unique_ptr<fusb_ephandle> ep = input(16384, 128);
  ASSERT_NE(ep, nullptr) << "2 MiB of blocks fit the default limit";
  stderr_capture err;
  EXPECT_FALSE(ep->start());
  std::string lines = err.finish();
  EXPECT_EQ(lines.substr(0, lines.find('\n') + 1),
            "quarn: libusb_submit_transfer failed: Insufficient memory\n");
  EXPECT_NE(lines.find("quarn: endpoint 0x86: the kernel's usbfs memory for transfers is used up "
                       "(/sys/module/usbcore/parameters/usbfs_memory_mb"),
            std::string::npos) << lines;
  EXPECT_NE(lines.find("raise it as root, e.g. echo 256 > "
                       "/sys/module/usbcore/parameters/usbfs_memory_mb\n"),
            std::string::npos) << lines;
  EXPECT_EQ(fusb_sysconfig::stream_error(ep.get()), LIBUSB_ERROR_NO_MEM);
  EXPECT_EQ(d_bus.usbfs_memory_in_use(), 0u) << "what went out was taken back";
  d_bus.set_usbfs_memory(16 << 20);
  EXPECT_TRUE(ep->start());
}

// The rule is the kernel's limit as it stands (usbfs_memory_mb in sysfs),
// so that raising it, as the refusal says, lets a larger stream through.
// The kernel keeps 512 bytes beside each transfer.
TEST_F(Fusb, UsbfsMemoryRuleFollowsTheKernelsLimit)
{
  EXPECT_EQ(fusb_sysconfig::check_stream(IN_EP, 16384, 992), "");
  EXPECT_EQ(fusb_sysconfig::check_stream(IN_EP, 512, 16384), "");
  EXPECT_NE(fusb_sysconfig::check_stream(IN_EP, 512, 16385), "");
  EXPECT_EQ(fusb_sysconfig::check_stream(IN_EP, 16384, 993),
            "993 blocks of 16384 bytes need 16777728 bytes of usbfs memory, over the 16777216 "
            "that the kernel has for all streams; raise it as root, e.g. echo 256 > "
            "/sys/module/usbcore/parameters/usbfs_memory_mb");

  d_bus.set_usbfs_memory_parameter(32);
  EXPECT_EQ(fusb_sysconfig::check_stream(IN_EP, 16384, 1024), "");
  EXPECT_EQ(fusb_sysconfig::check_stream(IN_EP, 16384, 2048),
            "2048 blocks of 16384 bytes need 34603008 bytes of usbfs memory, over the 33554432 "
            "that the kernel has for all streams; raise it as root, e.g. echo 256 > "
            "/sys/module/usbcore/parameters/usbfs_memory_mb");
  std::unique_ptr<fusb_ephandle> ep = input(16384, 1024);
  ASSERT_NE(ep, nullptr);
  ASSERT_TRUE(ep->start());
  stream_checker chk(stream_kind::sequence32);
  EXPECT_EQ(read_checked(*ep, chk, 1 << 20, {65536}), 1u << 20) << chk.first_bad();
  EXPECT_TRUE(ep->stop());
  ep.reset();

  // No limit: as many blocks as a stream may have, of any size; more are
  // refused, whatever usbfs would take.
  d_bus.set_usbfs_memory_parameter(0);
  EXPECT_EQ(fusb_sysconfig::check_stream(IN_EP, 16384, 16384), "");
  EXPECT_EQ(fusb_sysconfig::check_stream(IN_EP, 16384, 2000000000),
            "2000000000 blocks, more than the 16384 that a stream may have");
}

// The calls with a deadline return by it with what has come or fitted
// (0 when nothing), look without waiting at 0, never wait once they have
// some, and the stream goes on through every short return.
TEST_F(Fusb, DeadlineCallsReturnByTheirDeadline)
{
  stream_faults f;
  f.pause_at = 0;
  f.pause_for = milliseconds(1500);
  std::unique_ptr<fusb_ephandle> in = faulty_input(f, 16384, 8);
  ASSERT_NE(in, nullptr);
  std::vector<unsigned char> buf(1 << 20);
  stream_checker chk(stream_kind::sequence32);
  auto t0 = steady::now();
  EXPECT_EQ(fusb_sysconfig::read_some(in.get(), buf.data(), 1 << 20, 0), 0);
  // Half the pause: a loaded machine can take 100 ms without waiting.
  EXPECT_LT(ms_since(t0), 750) << "it waited for the pause";
  t0 = steady::now();
  EXPECT_EQ(fusb_sysconfig::read_some(in.get(), buf.data(), 1 << 20, 50), 0);
  long ms = ms_since(t0);
  EXPECT_GE(ms, 40);
  EXPECT_LT(ms, 500);
  t0 = steady::now();
  int got = fusb_sysconfig::read_some(in.get(), buf.data(), 1 << 20, 5000);
  EXPECT_GT(got, 0);
  // Blocks that came while it copied (a resubmission looks at the bus now
  // and then) are taken too; a call that waited would have filled it.
  EXPECT_LT(got, 1 << 20) << "it waited for more than had come";
  EXPECT_LT(ms_since(t0), 3000);
  ASSERT_TRUE(chk.check(buf.data(), static_cast<size_t>(got)));
  EXPECT_EQ(read_checked(*in, chk, 1 << 20, {65536}), 1u << 20) << chk.first_bad();
  in.reset();

  usb_fault never;
  never.never_complete = true;
  d_board->bulk_out_fault(never);
  std::unique_ptr<fusb_ephandle> out(d_dev->make_ephandle(OUT_EP, false, 16384, 4));
  ASSERT_TRUE(out->start());
  t0 = steady::now();
  EXPECT_EQ(fusb_sysconfig::write_some(out.get(), buf.data(), 1 << 20, 2000), 4 * 16384)
      << "what the free blocks hold, with no wait";
  EXPECT_LT(ms_since(t0), 500);
  for (int timeout : {0, 50}) {
    t0 = steady::now();
    EXPECT_EQ(fusb_sysconfig::write_some(out.get(), buf.data(), 1 << 20, timeout), 0);
    ms = ms_since(t0);
    EXPECT_GE(ms, timeout * 8 / 10);
    EXPECT_LT(ms, timeout + 400);
    t0 = steady::now();
    EXPECT_FALSE(fusb_sysconfig::wait_for_completion(out.get(), timeout));
    EXPECT_LT(ms_since(t0), timeout + 400);
  }
  EXPECT_EQ(fusb_sysconfig::stream_error(out.get()), 0) << "a deadline is no failure";
}

// Reading in place: the bytes where they lie in the stream's blocks, every
// one in order as read() would give them, several blocks at once where
// they lie one after another but never more than half of them, so that the
// board always has some, and the blocks back to the board at the next call,
// so that four of them carry a long stream.
TEST_F(Fusb, ReadInPlaceLendsTheBlocksUntilTheNextCall)
{
  std::unique_ptr<fusb_ephandle> ep = input(4096, 4);
  ASSERT_TRUE(ep->start());
  stream_checker chk(stream_kind::sequence32);
  size_t most = 0;
  for (int want : {100, 4096, 5000, 16384, 3, 65536}) {
    SCOPED_TRACE(want);
    for (int k = 0; k < 200; k++) {
      const void* data = nullptr;
      int got = fusb_sysconfig::read_in_place(ep.get(), &data, want, 1000);
      ASSERT_GT(got, 0);
      ASSERT_LE(got, want);
      ASSERT_TRUE(chk.check(static_cast<const unsigned char*>(data), static_cast<size_t>(got)))
          << chk.first_bad();
      most = std::max(most, static_cast<size_t>(got));
    }
  }
  EXPECT_EQ(most, 8192u) << "two blocks at once, half of the four";
  // read() goes on from there, and stop() takes back a block still lent.
  EXPECT_EQ(read_checked(*ep, chk, 100000, {7000}), 100000u) << chk.first_bad();
  const void* data;
  int lent = fusb_sysconfig::read_in_place(ep.get(), &data, 65536, 1000);
  ASSERT_GT(lent, 0);
  ASSERT_TRUE(chk.check(static_cast<const unsigned char*>(data), static_cast<size_t>(lent)));
  EXPECT_TRUE(ep->stop());
  ASSERT_TRUE(ep->start());
  EXPECT_EQ(read_checked(*ep, chk, 100000, {65536}), 100000u) << chk.first_bad();
}

// After a failure every byte received before it is lent, then -1.
TEST_F(Fusb, ReadInPlaceEndsAfterAFailureWithEveryByte)
{
  stream_faults f;
  f.stall_at = 100000;
  std::unique_ptr<fusb_ephandle> ep = faulty_input(f, 4096, 8);
  ASSERT_NE(ep, nullptr);
  stream_checker chk(stream_kind::sequence32);
  stderr_capture err;
  for (;;) {
    const void* data;
    int got = fusb_sysconfig::read_in_place(ep.get(), &data, 65536, 1000);
    if (got < 0)
      break;
    ASSERT_TRUE(chk.check(static_cast<const unsigned char*>(data), static_cast<size_t>(got)));
  }
  err.finish();
  EXPECT_EQ(chk.pos(), 100000u);
  EXPECT_EQ(fusb_sysconfig::stream_error(ep.get()), LIBUSB_ERROR_PIPE);
  const void* data;
  EXPECT_EQ(fusb_sysconfig::read_in_place(ep.get(), &data, 100, 0), -1);
}

TEST_F(Fusb, PauseGivesAShortReadAndTheStreamGoesOn)
{
  stream_faults f;
  f.pause_at = 8 * 4096;
  f.pause_for = milliseconds(1600);
  std::unique_ptr<fusb_ephandle> ep = faulty_input(f, 4096, 4);
  ASSERT_NE(ep, nullptr);
  stream_checker chk(stream_kind::sequence32);
  std::vector<unsigned char> buf(64 << 10);
  // The first read gets what came before the pause, after waiting a second
  // for more; the stream keeps running.
  auto t0 = steady::now();
  int got = ep->read(buf.data(), static_cast<int>(buf.size()));
  long ms = ms_since(t0);
  EXPECT_EQ(got, 8 * 4096);
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 3000);
  ASSERT_TRUE(chk.check(buf.data(), static_cast<size_t>(got)));
  EXPECT_EQ(read_checked(*ep, chk, 256 << 10, {10000}), 256u << 10) << chk.first_bad();
}

// Signals that keep arriving while the stream waits through a pause and
// then moves data (a program's timer, Ctrl-C being handled) fail nothing:
// usbfs ioctls are not interrupted.
TEST_F(Fusb, SignalsDoNotInterruptTheStream)
{
  struct sigaction sa = {}, old;
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  stream_faults f;
  f.pause_at = 64 << 10;
  f.pause_for = milliseconds(1200);
  std::unique_ptr<fusb_ephandle> ep = faulty_input(f, 4096, 8);
  ASSERT_NE(ep, nullptr);
  std::atomic<bool> done{false};
  pthread_t reader = pthread_self();
  std::thread signaller([&] {
    while (!done) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  stream_checker chk(stream_kind::sequence32);
  // The pause outlasts a read's wait: reads of 0 bytes, then the data.
  uint64_t got = read_checked(*ep, chk, 1 << 20, {65536});
  done = true;
  signaller.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(got, 1u << 20) << "first bad byte " << chk.first_bad();
}

TEST_F(Fusb, DisconnectFailsTheReadPromptly)
{
  stream_faults f;
  f.vanish_at = 40 * 4096;
  std::unique_ptr<fusb_ephandle> ep = faulty_input(f, 4096, 8);
  ASSERT_NE(ep, nullptr);
  stream_checker chk(stream_kind::sequence32);
  bool failed = false;
  stderr_capture err;
  auto t0 = steady::now();
  EXPECT_EQ(read_checked(*ep, chk, 4 << 20, {20000}, &failed), 40u * 4096);
  EXPECT_TRUE(failed);
  EXPECT_EQ(fusb_sysconfig::stream_error(ep.get()), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_LT(ms_since(t0), 5000);
  t0 = steady::now();
  EXPECT_TRUE(ep->stop());
  EXPECT_LT(ms_since(t0), 1000);
  // A new start cannot submit to a vanished device and says so.
  EXPECT_FALSE(ep->start());
  ep.reset();
  // The first sign of the unplug is either a transfer that failed or a
  // resubmission that did.
  std::string lines = err.finish();
  std::string first = lines.substr(0, lines.find('\n') + 1);
  EXPECT_TRUE(first == "quarn: endpoint 0x86: transfer failed: No such device (it may have been disconnected)\n" ||
              first == "quarn: libusb_submit_transfer failed: No such device (it may have been disconnected)\n")
      << lines;
  EXPECT_NE(lines.rfind("quarn: libusb_submit_transfer failed: No such device"), std::string::npos)
      << lines;
}

TEST_F(Fusb, DeviceVanishingBetweenReads)
{
  std::unique_ptr<fusb_ephandle> ep = input(16384, 16);
  ASSERT_TRUE(ep->start());
  stream_checker chk(stream_kind::sequence32);
  EXPECT_EQ(read_checked(*ep, chk, 100000, {7000}), 100000u);
  d_board->vanish();
  stderr_capture err;
  std::vector<unsigned char> buf(1 << 20);
  auto t0 = steady::now();
  int got;
  // Whatever had arrived is still delivered, then the failure.
  while ((got = ep->read(buf.data(), static_cast<int>(buf.size()))) > 0)
    ASSERT_TRUE(chk.check(buf.data(), static_cast<size_t>(got)));
  EXPECT_EQ(got, -1);
  EXPECT_LT(ms_since(t0), 5000);
  ep.reset();  // stops and frees while the device is gone
  EXPECT_NE(err.finish().find("No such device"), std::string::npos);
}

TEST_F(Fusb, StopWithEveryBlockInFlightThenStartAgain)
{
  const int nblocks = 16;
  std::unique_ptr<fusb_ephandle> ep = input(4096, nblocks);
  stream_checker chk(stream_kind::sequence32);
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    d_board->clear_events();
    // The board holds its transfers for a while: every block is in flight
    // when the stream stops.
    stream_faults hold;
    hold.pause_at = d_board->bytes_streamed();
    hold.pause_for = milliseconds(1500);
    d_board->set_stream_faults(hold);
    ASSERT_TRUE(ep->start());
    ASSERT_TRUE(ep->start());  // started already: nothing more goes out
    ASSERT_TRUE(ep->stop());
    int submits = 0, discards = 0;
    for (const usb_event& e : d_board->events()) {
      submits += e.kind == usb_event::submit;
      discards += e.kind == usb_event::discard;
    }
    EXPECT_EQ(submits, round == 0 ? nblocks : submits);
    EXPECT_EQ(discards, submits) << "every block was still in flight";

    ASSERT_TRUE(ep->start());
    EXPECT_EQ(read_checked(*ep, chk, 50000, {4000, 1}), 50000u) << chk.first_bad();
    ASSERT_TRUE(ep->stop());
  }
}

TEST_F(Fusb, StopKeepsBytesAlreadyReceived)
{
  std::unique_ptr<fusb_ephandle> ep = input(4096, 8);
  stream_checker chk(stream_kind::sequence32);
  std::vector<unsigned char> buf(4096 * 8);
  ASSERT_TRUE(ep->start());
  for (int round = 0; round < 20; round++) {
    // Leaves completed blocks unread when it stops.
    ASSERT_EQ(read_checked(*ep, chk, 1000 + round * 333, {777}), 1000u + round * 333);
    ASSERT_TRUE(ep->stop());
    stderr_capture err;
    EXPECT_EQ(ep->read(buf.data(), 10), -1);
    EXPECT_EQ(err.finish(), "quarn: endpoint 0x86: read before start\n");
    ASSERT_TRUE(ep->start());
  }
  EXPECT_EQ(read_checked(*ep, chk, 200000, {65536}), 200000u) << chk.first_bad();
}

TEST_F(Fusb, DestroyingARunningHandleStopsIt)
{
  std::unique_ptr<fusb_ephandle> ep = input(16384, 32);
  ASSERT_TRUE(ep->start());
  std::vector<unsigned char> buf(1000);
  ASSERT_EQ(ep->read(buf.data(), 1000), 1000);
  d_board->clear_events();
  ep.reset();
  int discards = 0;
  for (const usb_event& e : d_board->events())
    discards += e.kind == usb_event::discard;
  EXPECT_GT(discards, 0);
  // The interface is still usable for a new stream.
  ep = input(16384, 4);
  ASSERT_TRUE(ep->start());
  EXPECT_EQ(ep->read(buf.data(), 1000), 1000);
}

TEST_F(Fusb, OutputDeliversEveryByteInOrder)
{
  struct out_case {
    int block_size, nblocks;
    size_t bytes;
    std::vector<int> chunks;
  };
  const out_case cases[] = {
    {512, 1, 70000, {1, 511, 513}},
    {4096, 2, 300001, {4096, 10000, 3}},
    {16384, 64, 1000000, {65536, 7}},
    {16384, 4, 16384 * 3, {16384}},  // no partial block at the end
  };
  uint32_t seed = 1;
  for (const out_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nblocks << " blocks of " << c.block_size);
    std::string data(c.bytes, '\0');
    for (char& ch : data)
      ch = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    std::string before = d_board->received();
    std::unique_ptr<fusb_ephandle> ep(d_dev->make_ephandle(OUT_EP, false, c.block_size, c.nblocks));
    ASSERT_NE(ep, nullptr);
    ASSERT_TRUE(ep->start());
    size_t at = 0, k = 0;
    while (at < data.size()) {
      int n = static_cast<int>(std::min<size_t>(c.chunks[k++ % c.chunks.size()], data.size() - at));
      int r = ep->write(data.data() + at, n);
      ASSERT_GT(r, 0);
      at += static_cast<size_t>(r);
    }
    ep->wait_for_completion();
    EXPECT_TRUE(d_board->received().substr(before.size()) == data) << "bytes differ";
    EXPECT_EQ(d_board->received().size() - before.size(), data.size());
    ASSERT_TRUE(ep->stop());
  }
}

TEST_F(Fusb, OutputFailsOnceTheDeviceIsGone)
{
  std::unique_ptr<fusb_ephandle> ep(d_dev->make_ephandle(OUT_EP, false, 4096, 4));
  ASSERT_TRUE(ep->start());
  std::vector<unsigned char> data(10000, 0x5a);
  ASSERT_EQ(ep->write(data.data(), 10000), 10000);
  ep->wait_for_completion();
  EXPECT_EQ(d_board->received().size(), 10000u);
  d_board->vanish();
  stderr_capture err;
  auto t0 = steady::now();
  int r = 0;
  for (int i = 0; i < 10 && r >= 0; i++)
    r = ep->write(data.data(), 10000);
  EXPECT_EQ(r, -1);
  ep->wait_for_completion();
  EXPECT_LT(ms_since(t0), 5000);
  EXPECT_TRUE(ep->stop());
  EXPECT_EQ(err.finish(),
            "quarn: libusb_submit_transfer failed: No such device (it may have been disconnected)\n");
}

TEST_F(Fusb, WrongDirectionAndBeforeStartAreFailures)
{
  std::unique_ptr<fusb_ephandle> in = input(4096, 2);
  std::unique_ptr<fusb_ephandle> out(d_dev->make_ephandle(OUT_EP, false, 4096, 2));
  unsigned char buf[16] = {};
  struct misuse_case {
    const char* name;
    std::function<int()> call;
    const char* line;
  };
  const misuse_case cases[] = {
    {"read before start", [&] { return in->read(buf, 16); },
     "quarn: endpoint 0x86: read before start\n"},
    {"write before start", [&] { return out->write(buf, 16); },
     "quarn: endpoint 0x02: write before start\n"},
    {"read on output", [&] { out->start(); return out->read(buf, 16); },
     "quarn: endpoint 0x02: read on an output endpoint\n"},
    {"write on input", [&] { in->start(); return in->write(buf, 16); },
     "quarn: endpoint 0x86: write on an input endpoint\n"},
  };
  for (const misuse_case& c : cases) {
    SCOPED_TRACE(c.name);
    stderr_capture err;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(err.finish(), c.line);
  }
  // Nothing to wait for: returns at once.
  auto t0 = steady::now();
  in->wait_for_completion();
  EXPECT_LT(ms_since(t0), 1000);  // a wait would never end: nothing is in flight
  EXPECT_EQ(d_board->received(), "");
}

}  // namespace

namespace {

TEST_F(Fusb, EndpointsTheInterfaceDoesNotHave)
{
  const char* line = "quarn: libusb_submit_transfer failed: Input/output error\n";
  // Input endpoints 5 and 2 (the board's 2 is OUT only).
  for (int endpoint : {5, OUT_EP}) {
    SCOPED_TRACE(endpoint);
    std::unique_ptr<fusb_ephandle> ep(d_dev->make_ephandle(endpoint, true, 4096, 4));
    ASSERT_NE(ep, nullptr);
    stderr_capture err;
    EXPECT_FALSE(ep->start());
    EXPECT_EQ(err.finish(), line);
  }
  // Output endpoint 6 (IN only): the first full block is refused.
  std::unique_ptr<fusb_ephandle> ep(d_dev->make_ephandle(IN_EP, false, 4096, 4));
  ASSERT_TRUE(ep->start());
  std::vector<unsigned char> data(4096);
  stderr_capture err;
  EXPECT_EQ(ep->write(data.data(), 4096), -1);
  EXPECT_EQ(err.finish(), line);
  EXPECT_EQ(d_board->received(), "");
}

// Events handled on a context the handle was not opened in never bring its
// transfers back; stop must still return, and nothing libusb owns is freed.
TEST_F(Fusb, StopOnTheWrongContextReturnsWithinItsBound)
{
  libusb_context* other = nullptr;
  quarn_one_time_init(&other);
  ASSERT_NE(other, nullptr);
  {
    std::unique_ptr<fusb_devhandle> dev(fusb_sysconfig::make_devhandle(d_udh, other));
    std::unique_ptr<fusb_ephandle> ep(dev->make_ephandle(IN_EP, true, 4096, 8));
    ASSERT_TRUE(ep->start());
    stderr_capture err;
    auto t0 = steady::now();
    EXPECT_FALSE(ep->stop());
    long ms = ms_since(t0);
    EXPECT_GE(ms, 2000);
    EXPECT_LT(ms, 6000);
    EXPECT_FALSE(ep->start());
    t0 = steady::now();
    ep.reset();  // no second wait
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(err.finish(),
              "quarn: endpoint 0x86: 8 transfers did not come back after cancelling; "
              "they stay allocated\n"
              "quarn: endpoint 0x86: cannot start: 8 transfers never came back\n");
  }
  quarn_deinit(other);
  // The board is still usable on its own context.
  std::unique_ptr<fusb_ephandle> ep = input(4096, 4);
  stream_checker chk(stream_kind::sequence32, d_board->bytes_streamed());
  ASSERT_TRUE(ep->start());
  EXPECT_EQ(read_checked(*ep, chk, 100000, {10000}), 100000u) << chk.first_bad();
}

TEST_F(Fusb, WaitForCompletionGivesUpWhenTheBoardTakesNothing)
{
  usb_fault never;
  never.never_complete = true;
  d_board->bulk_out_fault(never);
  std::unique_ptr<fusb_ephandle> ep(d_dev->make_ephandle(OUT_EP, false, 4096, 8));
  ASSERT_TRUE(ep->start());
  std::vector<unsigned char> data(3 * 4096 + 100, 0x33);
  ASSERT_EQ(ep->write(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  stderr_capture err;
  auto t0 = steady::now();
  ep->wait_for_completion();
  long ms = ms_since(t0);
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 3000);
  // The stream has failed: the next write says so, without another line.
  EXPECT_EQ(ep->write(data.data(), 10), -1);
  EXPECT_EQ(fusb_sysconfig::stream_error(ep.get()), LIBUSB_ERROR_TIMEOUT);
  EXPECT_TRUE(ep->stop());  // cancelling brings every transfer back
  EXPECT_EQ(err.finish(),
            "quarn: endpoint 0x02: no output transfer completed for 1 s; giving up with 4 in flight\n");
  EXPECT_EQ(d_board->received(), "");
}

}  // namespace
