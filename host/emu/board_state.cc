/*
 * Creates or opens the files that hold a board's or a bus's shared state and maps them into the
 * process. The creating side sizes the file, sets up the lock and writes the magic and the
 * defaults; a later opener gets the mapping only if size and magic fit. Users then hold a
 * segment_lock while they touch the fields, also around note_event and bus_memory_used, which take
 * no lock themselves.
 */
#include "board_state.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn_test {

namespace {

// Changes with the layout: a process built from other sources does not
// take another's segment for its own.
const uint64_t BOARD_MAGIC = 0x7175726e62000000ull ^ sizeof(shared_board);
const uint64_t BUS_MAGIC = 0x7175726e75000000ull ^ sizeof(shared_bus);

void init_lock(pthread_mutex_t& m)
{
  // Shared, as the mutex lies in memory that several processes map; robust, so that a holder's
  // death gives the next locker EOWNERDEAD instead of an endless wait.
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&m, &a);
  pthread_mutexattr_destroy(&a);
}

template <typename T>
T* map_segment(const std::string& path, bool create, uint64_t magic)
{
  int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDWR | O_CLOEXEC,
                0600);
  if (fd < 0)
    return nullptr;
  if (create && ftruncate(fd, sizeof(T)) != 0) {
    close(fd);
    return nullptr;
  }
  struct stat st;
  // Touching a mapped page past the end of the file raises SIGBUS, so a file that is too small is
  // refused before it is mapped.
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(T)) {
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED)
    return nullptr;
  T* t = static_cast<T*>(p);
  if (create) {
    // The file starts as zeros: every count and flag is 0 already.
    init_lock(t->lock);
    t->magic = magic;
  }
  else if (t->magic != magic) {
    munmap(p, sizeof(T));
    return nullptr;
  }
  return t;
}

}  // namespace

std::string board_path(const std::string& dir, unsigned devnum)
{
  char b[32];
  snprintf(b, sizeof(b), "/quarn-board-%03u", devnum);
  return dir + b;
}

std::string received_path(const std::string& dir, unsigned devnum)
{
  return board_path(dir, devnum) + ".received";
}

std::string bus_path(const std::string& dir)
{
  return dir + "/quarn-bus";
}

shared_board* map_board(const std::string& path, bool create)
{
  shared_board* b = map_segment<shared_board>(path, create, BOARD_MAGIC);
  if (b && create) {
    // The script's defaults: no fault.
    b->control = usb_fault();
    b->bulk_out = usb_fault();
    b->stream = stream_kind::counting16;
    b->faults = stream_faults();
  }
  return b;
}

shared_bus* map_bus(const std::string& path, bool create)
{
  shared_bus* b = map_segment<shared_bus>(path, create, BUS_MAGIC);
  if (b && create)
    b->limit = 16 << 20;
  return b;
}

void unmap_board(shared_board* b)
{
  if (b)
    munmap(b, sizeof(shared_board));
}

void unmap_bus(shared_bus* b)
{
  if (b)
    munmap(b, sizeof(shared_bus));
}

segment_lock::segment_lock(pthread_mutex_t& m) : d_m(m)
{
  // EOWNERDEAD means that the lock was obtained, but unlocking it without marking it consistent
  // would make it unusable for good.
  if (pthread_mutex_lock(&m) == EOWNERDEAD)
    pthread_mutex_consistent(&m);
}

segment_lock::~segment_lock()
{
  pthread_mutex_unlock(&d_m);
}

void note_event(shared_board& b, const usb_event& e)
{
  // events_total runs on and its remainder picks the slot: with 16384 slots, event 16384 goes into
  // slot 0, over the oldest.
  b.events[b.events_total % EVENTS_KEPT] = e;
  b.events_total++;
}

namespace {

std::atomic<pid_t> s_this_process{0};

void forget_this_process()
{
  s_this_process.store(0, std::memory_order_relaxed);
}

}  // namespace

pid_t this_process()
{
  // A forked child is another process.
  static const bool forgotten_at_fork = pthread_atfork(nullptr, nullptr, forget_this_process) == 0;
  (void)forgotten_at_fork;
  pid_t p = s_this_process.load(std::memory_order_relaxed);
  // Threads that race here store the same pid, so relaxed order is enough.
  if (p == 0)
    s_this_process.store(p = getpid(), std::memory_order_relaxed);
  return p;
}

uint64_t bus_memory_used(shared_bus& bus)
{
  uint64_t used = 0;
  pid_t me = this_process();
  for (auto& u : bus.users) {
    // Signal 0 only tests for the process. Only ESRCH frees the entry, as EPERM would mean that
    // the process exists under another user.
    if (u.pid && u.pid != me && kill(u.pid, 0) != 0 && errno == ESRCH)
      u = {0, 0};  // the kernel frees a process's transfers when it ends
    used += u.used;
  }
  return used;
}

}  // namespace quarn_test
