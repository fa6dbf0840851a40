#include "urb_engine.h"

#include "board_faults.h"
#include "board_state.h"
#include "descriptors.h"
#include "hardware_clock.h"
#include "realtime_board.h"
#include "transfer.h"
#include "usbfs_account.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quarn_test {

// The preload's: an ioctl that goes to umockdev's handler.
int umockdev_ioctl(int fd, unsigned long request, void* arg);

namespace {

const int MAX_FDS = 65536;

struct board;

// An open device node.
struct open_file {
  int fd = -1;
  board* b = nullptr;
  int ready_fd = -1;        // an eventfd, readable while `readable`
  bool readable = false;
  std::atomic<bool> gone{false};
  bool claimed = false;
  // Each endpoint's URBs, in submission order: each completes in its own
  // order, and only this file reaps them.
  std::map<unsigned char, std::deque<transfer>> queues;
};

// A board that a node of this process is open on.
struct board : received_log {
  std::string path;
  shared_board* s = nullptr;
  int received_fd = -1;
  std::vector<open_file*> files;

  virtual ~board() = default;
  void append(const unsigned char* data, size_t n) override
  {
    while (n > 0) {
      ssize_t w = write(received_fd, data, n);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return;
      data += w, n -= static_cast<size_t>(w);
    }
  }
};

class engine {
public:
  static engine& get()
  {
    // Never destroyed: the clock runs until the process ends.
    static engine* e = made = new engine;
    return *e;
  }
  // The engine if this process made one, else nullptr.
  static engine* if_made() { return made.load(); }

  void opened(int fd, const char* path);
  void closing(int fd);
  // The open emulated node `fd`, or nullptr.
  open_file* file(int fd) const
  {
    if (fd < 0 || fd >= MAX_FDS || open_count.load() == 0)
      return nullptr;
    return files[fd].load();
  }
  bool active() const { return open_count.load() > 0; }
  // The errno of URB call `request` on `f`, 0 when it succeeded; -1 when
  // `request` is not one.
  int urb_call(open_file& f, unsigned long request, void* arg)
  {
    return hw.as_hardware([&] { return dispatch(f, request, arg); });
  }
  void refresh(open_file& f)
  {
    hw.as_hardware([&] {
      refresh_now(f);
      return 0;
    });
  }
  void bring_up_to_date(const std::string& path, shared_board* mapped);
  // Has the clock look again at once.  Until it has, a poll brings the
  // board up to date itself.
  void wake_clock() { hw.wake(); }
  void hold_clock(bool held) { hw.hold(held); }
  bool hardware_cpu(double* seconds) const { return hw.cpu_seconds(seconds); }

private:
  engine() { pthread_atfork(before_fork, after_fork_parent, after_fork_child); }

  // The engine's lock and the board's, held while a call works on the
  // board, which is first brought up to now.
  struct at_now {
    at_now(engine& e, board& b) : g(e.lock), sl(b.s->lock), now(emu_now_ns()) { e.advance(b, now); }
    std::lock_guard<std::mutex> g;
    segment_lock sl;
    const int64_t now;
  };

  int dispatch(open_file& f, unsigned long request, void* arg);
  int submit(open_file& f, usbdevfs_urb* urb);
  int submit_now(open_file& f, usbdevfs_urb* urb, bool control, std::chrono::milliseconds* slow);
  int reap(open_file& f, void** slot);
  int discard(open_file& f, usbdevfs_urb* urb);
  void refresh_now(open_file& f);
  int64_t tick(int64_t now);
  void advance(board& b, int64_t now);
  void settle(board& b, int64_t now);
  void pending_realtime(board& b, std::vector<transfer*>* in, std::vector<transfer*>* out);
  bool reapable(const board& b, const transfer& t, int64_t now) const;
  transfer* next_to_reap(open_file& f, int64_t now, std::deque<transfer>** queue);
  void finish(board& b, transfer& t, usbdevfs_urb* urb);
  bool under_way(open_file& f, const transfer& t, int64_t now) const;
  int64_t next_due(board& b, int64_t now);

  // A fork copies only the thread that forks: the engine is taken while
  // the process is copied, so that no other thread is halfway through it.
  static void before_fork() { made.load()->lock.lock(); }
  static void after_fork_parent() { made.load()->lock.unlock(); }
  static void after_fork_child() { made.load()->forked(); }
  void forked();

  static std::atomic<engine*> made;

  std::mutex lock;
  hardware_clock hw{lock, [this](int64_t now) { return tick(now); }};
  std::map<std::string, board*> boards;
  std::atomic<open_file*> files[MAX_FDS] = {};
  std::atomic<int> open_count{0};
  shared_bus* bus = nullptr;
  std::string bus_file;
  uint64_t seq = 0;
};

void set_readable(open_file& f, bool ready)
{
  if (ready == f.readable)
    return;
  uint64_t v = 1;
  if (ready) {
    if (write(f.ready_fd, &v, sizeof(v)) < 0)
      return;
  }
  else if (read(f.ready_fd, &v, sizeof(v)) < 0) {
    return;
  }
  f.readable = ready;
}

void engine::opened(int fd, const char* path)
{
  static const char PREFIX[] = "/dev/bus/usb/";
  const char* dir = getenv("UMOCKDEV_DIR");
  if (!dir || fd < 0 || fd >= MAX_FDS || strncmp(path, PREFIX, sizeof(PREFIX) - 1) != 0)
    return;
  const char* slash = strrchr(path, '/');
  unsigned devnum = static_cast<unsigned>(atoi(slash + 1));
  std::string file = board_path(dir, devnum);
  std::lock_guard<std::mutex> g(lock);
  board*& b = boards[file];
  if (!b) {
    shared_board* s = map_board(file, false);
    if (!s) {
      boards.erase(file);
      return;
    }
    b = new board;
    b->path = file;
    b->s = s;
    b->received_fd = ::open(received_path(dir, devnum).c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (bus_file != bus_path(dir)) {
    unmap_bus(bus);
    bus_file = bus_path(dir);
    bus = map_bus(bus_file, false);
  }
  open_file* f = new open_file;
  f->fd = fd;
  f->b = b;
  f->ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  b->files.push_back(f);
  files[fd].store(f);
  open_count++;
  hw.start();
}

void engine::closing(int fd)
{
  if (fd < 0 || fd >= MAX_FDS || !files[fd].load())
    return;
  std::lock_guard<std::mutex> g(lock);
  open_file* f = files[fd].exchange(nullptr);
  if (!f)
    return;
  board& b = *f->b;
  {
    segment_lock sl(b.s->lock);
    advance(b, emu_now_ns());
    for (auto& q : f->queues)
      for (transfer& t : q.second)
        usbfs_uncharge(bus, t.charged);
    f->queues.clear();
    b.files.erase(std::find(b.files.begin(), b.files.end(), f));
    advance(b, emu_now_ns());  // its directions no longer share the bus
    settle(b, emu_now_ns());
  }
  ::close(f->ready_fd);
  delete f;
  open_count--;
  if (b.files.empty()) {
    ::close(b.received_fd);
    unmap_board(b.s);
    boards.erase(b.path);
    delete &b;
  }
  wake_clock();
}

void engine::pending_realtime(board& b, std::vector<transfer*>* in, std::vector<transfer*>* out)
{
  for (open_file* f : b.files)
    for (auto& q : f->queues)
      for (transfer& t : q.second)
        if (t.realtime && !t.done && !t.status)
          (q.first & 0x80 ? in : out)->push_back(&t);
  auto by_seq = [](const transfer* a, const transfer* c) { return a->seq < c->seq; };
  std::sort(in->begin(), in->end(), by_seq);
  std::sort(out->begin(), out->end(), by_seq);
}

// Brings the board up to `now`.  A board in real time moves only the
// transfers of the process that has them pending: another process leaves
// it to that one.
void engine::advance(board& b, int64_t now)
{
  shared_board& s = *b.s;
  if (s.rt.rate == 0)
    return;
  std::vector<transfer*> in, out;
  pending_realtime(b, &in, &out);
  pid_t me = this_process();
  if (in.empty() && out.empty() && s.owner && s.owner != me &&
      !(kill(s.owner, 0) != 0 && errno == ESRCH))
    return;
  realtime_advance(s, now, in, out, b, bus ? &bus->streaming : nullptr);
  s.owner = 0;
  for (transfer* t : in)
    s.owner = t->done ? s.owner : me;
  for (transfer* t : out)
    s.owner = t->done ? s.owner : me;
}

bool engine::reapable(const board& b, const transfer& t, int64_t now) const
{
  bool gone = b.s->gone;
  return !((t.held && !gone) || t.ready_at > now || (t.realtime && !t.done && !t.status && !gone));
}

// After anything that may change what can be reaped: the stream's events
// at each on-demand input transfer about to be produced, then each file's
// readiness.
void engine::settle(board& b, int64_t now)
{
  shared_board& s = *b.s;
  for (open_file* f : b.files) {
    for (auto& q : f->queues) {
      if (q.second.empty())
        continue;
      transfer& t = q.second.front();
      if (t.type == USBDEVFS_URB_TYPE_BULK && (t.endpoint & 0x80) && !t.status && !t.held &&
          !t.realtime && !s.gone && t.ready_at <= now)
        stream_events(s, t, now);
    }
  }
  for (open_file* f : b.files) {
    bool ready = s.gone;
    for (auto& q : f->queues)
      ready = ready || (!q.second.empty() && reapable(b, q.second.front(), now));
    f->gone = s.gone;
    set_readable(*f, ready);
  }
}

transfer* engine::next_to_reap(open_file& f, int64_t now, std::deque<transfer>** queue)
{
  transfer* best = nullptr;
  for (auto& q : f.queues) {
    if (q.second.empty() || !reapable(*f.b, q.second.front(), now))
      continue;
    if (!best || q.second.front().seq < best->seq) {
      best = &q.second.front();
      *queue = &q.second;
    }
  }
  return best;
}

// The URB as the kernel hands it back.
void engine::finish(board& b, transfer& t, usbdevfs_urb* urb)
{
  shared_board& s = *b.s;
  if (t.realtime && !s.gone) {
    // Filled, or taken, as time went by; a discarded one keeps what it got.
    urb->status = t.status;
    urb->actual_length = t.filled;
  }
  else if (t.status || s.gone) {
    // An unplug shows as a transaction error on the transfer under way,
    // then the others are shut down.
    urb->status = t.status ? t.status : s.unplug_errors++ == 0 ? -EPROTO : -ESHUTDOWN;
    urb->actual_length = t.status == -ENOENT ? t.filled : 0;
  }
  else if (t.type == USBDEVFS_URB_TYPE_CONTROL) {
    urb->status = 0;
    urb->actual_length = static_cast<int>(t.in_data.size()) + t.out_length;
    if (!t.in_data.empty())
      memcpy(t.buf + 8, t.in_data.data(), t.in_data.size());
  }
  else if (t.endpoint & 0x80) {
    produce_on_demand(s, t, &urb->status, &urb->actual_length);
  }
  else {
    // A board on demand takes the data only now.
    if (t.buf)
      b.append(t.buf, static_cast<size_t>(t.length));
    urb->status = 0;
    urb->actual_length = t.length;
  }
}

int engine::submit(open_file& f, usbdevfs_urb* urb)
{
  const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
  {
    std::lock_guard<std::mutex> g(lock);
    segment_lock sl(f.b->s->lock);
    if (f.b->s->gone)
      return ENODEV;
  }
  if (!control) {
    // An endpoint the interface does not have; an interface that another
    // file holds (using it claims it, as with usbfs).
    if (urb->endpoint != IN_ENDPOINT && urb->endpoint != OUT_ENDPOINT)
      return ENOENT;
    if (!f.claimed) {
      unsigned ifnum = INTERFACE;
      if (umockdev_ioctl(f.fd, USBDEVFS_CLAIMINTERFACE, &ifnum) != 0)
        return errno;
      f.claimed = true;
    }
  }
  std::chrono::milliseconds slow{0};
  int err = submit_now(f, urb, control, &slow);
  // A slow one takes its time without the locks: the board goes on.
  if (err == 0 && slow.count() > 0)
    std::this_thread::sleep_for(slow);
  return err;
}

int engine::submit_now(open_file& f, usbdevfs_urb* urb, bool control,
                       std::chrono::milliseconds* slow)
{
  board& b = *f.b;
  shared_board& s = *b.s;
  at_now held(*this, b);
  const int64_t now = held.now;
  if (s.gone)
    return ENODEV;
  hw.start();  // a forked child's first transfer on a node it inherited
  const bool out = !control && !(urb->endpoint & 0x80);
  if (out && s.bulk_out.err)
    return s.bulk_out.err;
  transfer t;
  t.seq = ++seq;
  t.urb = urb;
  t.type = urb->type;
  t.endpoint = urb->endpoint;
  t.length = urb->buffer_length;
  t.buf = static_cast<unsigned char*>(urb->buffer);
  t.ready_at = now;
  t.charged = static_cast<uint64_t>(std::max(t.length, 0)) + 512;  // usbfs's struct async and urb
  if (!usbfs_charge(bus, t.charged))
    return ENOMEM;
  if (control) {
    answer_control(s, t);
  }
  else {
    usb_event e{usb_event::submit};
    e.endpoint = t.endpoint;
    e.length = t.length;
    note_event(s, e);
    if (out)
      apply_out_fault(s, t);
    t.realtime = s.rt.rate > 0 && !t.held && !t.status;
    if (t.realtime) {
      realtime_submitted(s, !out);
      s.owner = this_process();
    }
    if (!out) {
      for (const stream_faults::slow_submission& w : s.faults.slow)
        if (w.index == s.in_submissions)
          *slow = w.takes;
      s.in_submissions++;
    }
  }
  f.queues[t.endpoint].push_back(std::move(t));
  s.partial_given = false;
  settle(b, now);
  // Mostly the new transfer waits behind others, which the clock has in
  // hand; waking it for nothing would hold up this thread on the lock.  A
  // time due within a packet of the clock's is the same one, estimated
  // again.
  int64_t due = next_due(b, now), sleeping_until = hw.due();
  if (due < sleeping_until && sleeping_until - due > s.rt.packet_ns)
    wake_clock();
  else if (due < sleeping_until)
    hw.due_at(due);  // a poll from then on brings the board up to date itself, as usbfs is
  return 0;
}

int engine::reap(open_file& f, void** slot)
{
  board& b = *f.b;
  at_now held(*this, b);
  const int64_t now = held.now;
  settle(b, now);
  std::deque<transfer>* queue = nullptr;
  transfer* t = next_to_reap(f, now, &queue);
  if (!t)
    return b.s->gone ? ENODEV : EAGAIN;
  finish(b, *t, t->urb);
  *slot = t->urb;
  usbfs_uncharge(bus, t->charged);
  queue->pop_front();
  settle(b, now);
  return 0;
}

// The transfer a board on demand is sending when the host discards it: the
// first of its endpoint's still pending, streaming, and not held back.
bool engine::under_way(open_file& f, const transfer& t, int64_t now) const
{
  const shared_board& s = *f.b->s;
  if (t.realtime || t.type != USBDEVFS_URB_TYPE_BULK || !(t.endpoint & 0x80) || t.held ||
      t.status || s.stalled || s.gone || t.ready_at > now || !t.buf ||
      t.length < static_cast<int>(PACKET))
    return false;
  for (const transfer& v : f.queues.at(t.endpoint)) {
    if (&v == &t)
      return true;
    if (!v.status)
      return false;
  }
  return false;
}

int engine::discard(open_file& f, usbdevfs_urb* urb)
{
  board& b = *f.b;
  shared_board& s = *b.s;
  at_now held(*this, b);
  const int64_t now = held.now;
  for (auto& q : f.queues) {
    for (transfer& t : q.second) {
      if (t.urb != urb)
        continue;
      usb_event e{usb_event::discard};
      e.endpoint = t.endpoint;
      note_event(s, e);
      // Complete, waiting to be reaped: no longer pending, as with usbfs.
      // On demand a transfer completes only when it is reaped.
      if (t.realtime && t.done)
        return EINVAL;
      if (t.realtime && !(t.endpoint & 0x80) && t.filled > 0 && !t.status && t.buf)
        b.append(t.buf, static_cast<size_t>(t.filled));
      // The board was sending into one transfer when the cancels began.
      if (!s.partial_given && under_way(f, t, now)) {
        partial_on_discard(s, t);
        s.partial_given = true;
      }
      t.held = false;
      t.status = -ENOENT;
      t.ready_at = now;
      settle(b, now);
      wake_clock();
      return 0;
    }
  }
  return EINVAL;
}

// Before a wait on the node: its readiness as of now.  The clock may not
// have run for a while (the process was stopped, or not scheduled), and a
// host controller completes transfers meanwhile: a poll must not show the
// board as it was before the pause.
void engine::refresh_now(open_file& f)
{
  // Mostly the clock sleeps until what comes due next: then the readiness
  // is as of now already, and the lock stays with those who need it.  A
  // clock that is awake may have been stopped with the process in the
  // middle of its round: the lock waits for it.
  int64_t due = hw.due();
  if (!hw.held() && due != 0 && due > emu_now_ns())
    return;
  at_now held(*this, *f.b);
  settle(*f.b, held.now);
}

void engine::bring_up_to_date(const std::string& path, shared_board* mapped)
{
  std::lock_guard<std::mutex> g(lock);
  auto it = boards.find(path);
  if (it != boards.end()) {
    segment_lock sl(it->second->s->lock);
    int64_t now = emu_now_ns();
    advance(*it->second, now);
    settle(*it->second, now);
    return;
  }
  // No node of this process is open on it: no transfer of its is pending.
  board b;
  b.path = path;
  b.s = mapped;
  segment_lock sl(b.s->lock);
  advance(b, emu_now_ns());
}

int64_t engine::next_due(board& b, int64_t now)
{
  int64_t due = INT64_MAX;
  for (open_file* f : b.files)
    for (auto& q : f->queues)
      if (!q.second.empty() && q.second.front().ready_at > now)
        due = std::min(due, q.second.front().ready_at);
  std::vector<transfer*> in, out;
  pending_realtime(b, &in, &out);
  if (!b.s->gone)
    due = std::min(due, realtime_next_completion(*b.s, in, out));
  return due;
}

// The hardware clock's round, with the lock held: each board brought up to
// `now`, and when the first of its transfers can complete next.
int64_t engine::tick(int64_t now)
{
  int64_t due = INT64_MAX;
  for (auto& it : boards) {
    board& b = *it.second;
    segment_lock sl(b.s->lock);
    advance(b, now);
    settle(b, now);
    due = std::min(due, next_due(b, now));
  }
  return due;
}

// In a forked child, as the kernel has it: the child shares the parent's
// open device nodes, but the parent's transfers stay the parent's, and so
// does its clock thread, which the child does not have.  Its own clock
// starts with its first node, and its nodes tell their readiness apart
// from the parent's.
void engine::forked()
{
  new (&lock) std::mutex;
  hw.forked();
  for (auto& it : boards) {
    for (open_file* f : it.second->files) {
      f->queues.clear();
      ::close(f->ready_fd);
      f->ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      f->readable = false;
    }
  }
}

std::atomic<engine*> engine::made{nullptr};

int engine::dispatch(open_file& f, unsigned long request, void* arg)
{
  switch (request) {
  case USBDEVFS_SUBMITURB:
    return submit(f, static_cast<usbdevfs_urb*>(arg));
  case USBDEVFS_REAPURBNDELAY:
    return reap(f, static_cast<void**>(arg));
  case USBDEVFS_REAPURB: {
    // Sleeps until one can be reaped; a signal interrupts it, as in the
    // kernel.
    int err;
    while ((err = reap(f, static_cast<void**>(arg))) == EAGAIN) {
      pollfd p = {f.ready_fd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno == EINTR)
        return EINTR;
    }
    return err;
  }
  case USBDEVFS_DISCARDURB:
    return discard(f, static_cast<usbdevfs_urb*>(arg));
  default:
    return -1;
  }
}

}  // namespace

bool engine_hardware_cpu(double* seconds)
{
  engine* e = engine::if_made();
  return e && e->hardware_cpu(seconds);
}

void engine_opened(int fd, const char* path)
{
  if (path)
    engine::get().opened(fd, path);
}

void engine_closing(int fd)
{
  if (engine::get().file(fd))
    engine::get().closing(fd);
}

bool engine_active()
{
  return engine::get().active();
}

bool engine_ioctl(int fd, unsigned long request, void* arg, int* result)
{
  open_file* f = engine::get().file(fd);
  if (!f)
    return false;
  int err = engine::get().urb_call(*f, request, arg);
  if (err < 0)
    return false;
  *result = err ? -1 : 0;
  if (err)
    errno = err;
  return true;
}

void engine_refresh(int fd)
{
  if (open_file* f = engine::get().file(fd))
    engine::get().refresh(*f);
}

void engine_claimed(int fd, bool claimed)
{
  if (open_file* f = engine::get().file(fd))
    f->claimed = claimed;
}

int engine_ready_fd(int fd)
{
  open_file* f = engine::get().file(fd);
  return f ? f->ready_fd : -1;
}

bool engine_gone(int fd)
{
  open_file* f = engine::get().file(fd);
  return f && f->gone.load();
}

}  // namespace quarn_test

extern "C" __attribute__((visibility("default"))) void quarn_emu_bring_up_to_date(
    const char* board_path, quarn_test::shared_board* mapped)
{
  quarn_test::engine::get().bring_up_to_date(board_path, mapped);
}

extern "C" __attribute__((visibility("default"))) void quarn_emu_hold_clock(int held)
{
  quarn_test::engine::get().hold_clock(held != 0);
}

extern "C" __attribute__((visibility("default"))) void quarn_emu_board_changed(
    const char* board_path, quarn_test::shared_board* mapped)
{
  quarn_test::engine::get().bring_up_to_date(board_path, mapped);
  quarn_test::engine::get().wake_clock();
}
