// The emulated bus as the kernel's: a device node is ready for poll, ppoll
// and epoll only while a URB has completed and waits to be reaped, so a
// thread that waits sleeps, and a wake-up that never comes is seen as one.
// (full_rate_test: it carries a board's full rate.)

#include "boards_on_one_context.h"

#include <quarn/fusb.h>
#include <quarn/quarn_ids.h>
#include <quarn/quarn_prims.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace quarn_test;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

const int IN_EP = 6;

double seconds_since(steady::time_point t0)
{
  return std::chrono::duration<double>(steady::now() - t0).count();
}

double thread_cpu()
{
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double process_cpu()
{
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class EmulatedBus : public boards_on_one_context {
protected:
  // The device node among libusb's descriptors: the one it polls for POLLOUT.
  int device_node()
  {
    int fd = -1;
    const libusb_pollfd** fds = libusb_get_pollfds(d_ctx);
    for (int i = 0; fds && fds[i]; i++)
      if (fds[i]->events & POLLOUT)
        fd = fds[i]->fd;
    libusb_free_pollfds(fds);
    return fd;
  }
};

// A board in real time fills a 16 KiB block in a quarter of a second: the
// node is not ready before, is once the block is complete, is no longer
// once it is reaped, and reports the unplug.
TEST_F(EmulatedBus, NodeIsReadyOnlyWhileACompletedUrbWaits)
{
  open_boards(1);
  d_boards[0]->set_realtime(64 << 10);
  std::unique_ptr<fusb_ephandle> ep = started(0, IN_EP, true, 16384, 4);
  int fd = device_node();
  ASSERT_GE(fd, 0);
  int ep_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event want = {};
  want.events = EPOLLOUT;
  want.data.u64 = 0x5eed;
  ASSERT_EQ(epoll_ctl(ep_fd, EPOLL_CTL_ADD, fd, &want), 0);

  pollfd p = {fd, POLLOUT, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "ready with nothing complete";
  timespec brief = {0, 50000000};
  EXPECT_EQ(ppoll(&p, 1, &brief, nullptr), 0);
  epoll_event got[4];
  EXPECT_EQ(epoll_wait(ep_fd, got, 4, 50), 0);

  auto t0 = steady::now();
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  double waited = seconds_since(t0);
  EXPECT_EQ(p.revents, POLLOUT);
  EXPECT_GT(waited, 0.1);
  EXPECT_LT(waited, 1.0);
  ASSERT_EQ(epoll_wait(ep_fd, got, 4, 0), 1) << "still ready: nothing was reaped";
  EXPECT_EQ(got[0].events, uint32_t{EPOLLOUT});
  EXPECT_EQ(got[0].data.u64, 0x5eedu);

  std::vector<unsigned char> buf(16384);
  ASSERT_EQ(ep->read(buf.data(), 16384), 16384);  // reaps it, and resubmits the block
  EXPECT_EQ(poll(&p, 1, 0), 0) << "ready with the completed URB reaped";
  EXPECT_EQ(epoll_wait(ep_fd, got, 4, 0), 0);

  d_boards[0]->vanish();
  t0 = steady::now();
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_LT(seconds_since(t0), 0.5);
  EXPECT_EQ(p.revents & (POLLERR | POLLHUP), POLLERR | POLLHUP);
  ASSERT_EQ(epoll_wait(ep_fd, got, 4, 0), 1);
  EXPECT_EQ(got[0].events & (EPOLLERR | EPOLLHUP), uint32_t{EPOLLERR | EPOLLHUP});
  close(ep_fd);
}

// A thread that waits for data that does not come sleeps: two seconds of
// waiting on a silent board cost it, and the whole process, next to
// nothing.  On a bus whose nodes were always ready it spun them away.
TEST_F(EmulatedBus, WaitingThreadSleeps)
{
  open_boards(1);
  stream_faults silent;
  silent.pause_at = 0;
  silent.pause_for = milliseconds(5000);
  d_boards[0]->set_stream_faults(silent);
  std::unique_ptr<fusb_ephandle> ep = started(0, IN_EP, true, 16384, 16);
  std::vector<unsigned char> buf(16384);
  double cpu0 = process_cpu(), thread0 = thread_cpu();
  auto t0 = steady::now();
  EXPECT_EQ(fusb_sysconfig::read_some(ep.get(), buf.data(), 16384, 2000), 0);
  double waited = seconds_since(t0);
  double thread = thread_cpu() - thread0, process = process_cpu() - cpu0;
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(thread, 0.05) << "the waiting thread used " << thread << " s of CPU in " << waited << " s";
  EXPECT_LT(process, 0.1) << "the process used " << process << " s of CPU in " << waited << " s";
}

// A stand-in for an event handler that never releases libusb's events
// lock: it handles every completion, and the thread whose transfer it
// completed is woken by the stream's own wake-up while it sleeps on the
// descriptors, but not while it waits in libusb for the lock's holder
// (which only a release ends): then it waits to its bound (a second) and
// looks again.  Which of the two a read meets is a matter of timing.
// With the lock released after each round, as the library does, the same
// read is back at once.
TEST_F(EmulatedBus, LostWakeUpWaitsNoLongerThanItsBound)
{
  open_boards(1);
  d_boards[0]->set_realtime(1 << 20);
  for (bool releases : {false, true}) {
    SCOPED_TRACE(releases ? "a handler that releases the lock" : "one that never does");
    std::unique_ptr<fusb_ephandle> ep = started(0, IN_EP, true, 16384, 4);
    std::atomic<bool> stop{false}, locked{false};
    std::thread handler([&] {
      libusb_lock_events(d_ctx);
      locked = true;
      while (!stop) {
        timeval tv = {0, 100000};
        libusb_handle_events_locked(d_ctx, &tv);
        if (releases) {
          libusb_unlock_events(d_ctx);
          libusb_lock_events(d_ctx);
        }
      }
      libusb_unlock_events(d_ctx);
    });
    while (!locked)
      std::this_thread::sleep_for(milliseconds(1));
    std::vector<unsigned char> buf(16384);
    auto t0 = steady::now();
    int got = ep->read(buf.data(), 16384);  // 16 ms of the board
    double secs = seconds_since(t0);
    stop = true;
    handler.join();
    EXPECT_EQ(got, 16384);
    EXPECT_LT(secs, releases ? 0.5 : 1.5);
  }
}

// In a child forked (without exec) while a board of the parent streams in
// real time, the emulated kernel is the child's own, as the real one is: a
// board opened there streams all its data, whether the parent goes on
// streaming meanwhile or has finished with its board.  Before, the child
// hung on a lock that the parent's clock held at the fork, or, with no
// clock of its own, got the first transfers and then nothing.
TEST_F(EmulatedBus, ForkedChildStreamsOnItsOwn)
{
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked with threads running";
#endif
  open_boards(2, 8 << 20, 65536);
  for (bool parent_streams : {true, false}) {
    SCOPED_TRACE(parent_streams ? "the parent streams meanwhile" : "the parent had streamed");
    std::unique_ptr<fusb_ephandle> ep = started(0, IN_EP, true, 16384, 16);
    std::vector<unsigned char> buf(65536);
    ASSERT_EQ(ep->read(buf.data(), 65536), 65536);
    if (!parent_streams)
      ep.reset();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (ep && !stop && ep->read(buf.data(), 65536) > 0) {
      }
    });
    // The child's board is not open in the parent: a claim is one file's.
    const size_t child_board = parent_streams ? 1 : 0;
    d_dev[child_board].reset();
    quarn_close_interface(d_udh[child_board]);
    d_udh[child_board] = nullptr;
    pid_t pid = fork();
    if (pid == 0) {
      // The child: a context of its own, the board's whole stream checked.
      libusb_context* ctx = nullptr;
      quarn_one_time_init(&ctx);
      libusb_device_handle* h =
          ctx ? quarn_open_interface(quarn_find_device(static_cast<int>(child_board), false, ctx), 0, 0)
              : nullptr;
      if (!h)
        _exit(2);
      std::unique_ptr<fusb_devhandle> dev(fusb_sysconfig::make_devhandle(h, ctx));
      std::unique_ptr<fusb_ephandle> mine(dev->make_ephandle(IN_EP, true, 16384, 16));
      if (!mine || !mine->start())
        _exit(3);
      std::vector<unsigned char> data(65536);
      uint64_t got = 0;
      // A read that times out is a slow machine (a sanitizer's build beside
      // other tests); one that fails is a stream that stopped.
      auto since = steady::now();
      while (got < (4u << 20)) {
        int n = mine->read(data.data(), 65536);
        if (n < 0)
          _exit(4);  // the stream stopped
        if (n == 0 && seconds_since(since) > 8)
          _exit(5);  // nothing came for 8 s
        if (n > 0)
          since = steady::now();
        got += static_cast<uint64_t>(n);
      }
      mine.reset();
      dev.reset();
      quarn_close_interface(h);
      quarn_deinit(ctx);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int wstatus = 0;
    auto t0 = steady::now();
    while (waitpid(pid, &wstatus, WNOHANG) == 0 && seconds_since(t0) < 30)
      std::this_thread::sleep_for(milliseconds(10));
    bool ended = seconds_since(t0) < 30;
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
    }
    stop = true;
    reader.join();
    EXPECT_TRUE(ended) << "the child hung";
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the child ended with " << wstatus
                                                                 << " (exit 4: its stream stopped, 5: it stalled)";
    ep.reset();
    d_udh[child_board] =
        quarn_open_interface(quarn_find_device(static_cast<int>(child_board), false, d_ctx), 0, 0);
    ASSERT_NE(d_udh[child_board], nullptr);
    d_dev[child_board].reset(fusb_sysconfig::make_devhandle(d_udh[child_board], d_ctx));
  }
}

// Programs probe device nodes that are not there (ALSA opens
// /dev/snd/controlC0 to C31 at every SoapySDR device search): each such open
// fails as on a machine, as often as it is made, and the board still opens.
TEST_F(EmulatedBus, MissingDeviceNodesFailAsOftenAsTheyAreOpened)
{
  for (int i = 0; i < 500; i++) {
    errno = 0;
    int fd = open("/dev/snd/controlC0", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(fd, -1) << "open " << i;
    ASSERT_EQ(errno, ENOENT) << "open " << i;
  }
  open_boards(1, 8 << 20, 65536);
  std::unique_ptr<fusb_ephandle> ep = started(0, IN_EP, true, 16384, 4);
  std::vector<unsigned char> buf(16384);
  EXPECT_EQ(ep->read(buf.data(), 16384), 16384);
}

}  // namespace
