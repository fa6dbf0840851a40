// The test's side of the emulated bus: the testbed and the facade that
// tests script and read each board through (device_state holds a board,
// with umockdev's handler for its requests that are not URBs).

#include "usb_emu.h"

#include "board_state.h"
#include "descriptors.h"
#include "device_state.h"
#include "realtime_board.h"
#include "urb_engine.h"

#include <libusb.h>
#include <quarn/fusb.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace quarn_test {

namespace {

// The preload's engine, which brings a board in real time up to date with
// the transfers of whichever process streams on it.
enum class engine_hook { bring_up_to_date, board_changed };

// The hooks are looked up by name at run time, so nothing links against the preload. Each lookup
// runs once and its result is kept, a null one too: without the preload, the call does nothing.
void engine_call(engine_hook hook, const std::string& board, shared_board* mapped)
{
  using call = void (*)(const char*, shared_board*);
  static call up_to_date = reinterpret_cast<call>(dlsym(RTLD_DEFAULT, "quarn_emu_bring_up_to_date"));
  static call changed = reinterpret_cast<call>(dlsym(RTLD_DEFAULT, "quarn_emu_board_changed"));
  call c = hook == engine_hook::board_changed ? changed : up_to_date;
  if (c)
    c(board.c_str(), mapped);
}

}  // namespace

// ---- emulated_device ----

emulated_device::emulated_device(std::shared_ptr<usb_device_state> s) : d_state(std::move(s)) {}

// The cast keeps the low eight bits. add() numbers boards from 2, so the address is the whole
// device number up to 255.
uint8_t emulated_device::address() const { return static_cast<uint8_t>(d_state->devnum); }
std::string emulated_device::node() const { return d_state->node; }
uint16_t emulated_device::vendor() const { return d_state->vendor; }
uint16_t emulated_device::product() const { return d_state->product; }

void emulated_device::fail_claim(int err)
{
  // The claim and alternate-setting errors sit in the state object under its own mutex, not in the
  // shared board, so the engine is not told of them.
  std::lock_guard<std::mutex> g(d_state->lock);
  d_state->claim_err = err;
}

void emulated_device::fail_set_interface(int err)
{
  std::lock_guard<std::mutex> g(d_state->lock);
  d_state->set_interface_err = err;
}

// Changes the board's script; the process that streams on it sees the
// change at once.
#define SCRIPT(statement)                                                  \
  do {                                                                     \
    {                                                                      \
      segment_lock sl(d_state->b->lock);                                   \
      shared_board& b = *d_state->b;                                       \
      statement;                                                           \
    }                                                                      \
    engine_call(engine_hook::board_changed, d_state->segment, d_state->b); \
  } while (0)

// In SCRIPT, `b` names the shared board, and the statement runs under the segment lock. The inner
// braces drop that lock before the engine is called, so the engine never runs with this caller
// holding it.
void emulated_device::control_fault(const usb_fault& f) { SCRIPT(b.control = f); }
void emulated_device::bulk_out_fault(const usb_fault& f) { SCRIPT(b.bulk_out = f); }
void emulated_device::set_stream(stream_kind k) { SCRIPT(b.stream = k); }

namespace {

void set_path(char (&to)[PATH_CHARS], const std::string& path)
{
  // `to` is a reference to the array, so sizeof gives its full size and not a pointer's. A path
  // that does not fit is cut to PATH_CHARS - 1 characters and still ends in a zero.
  snprintf(to, sizeof(to), "%s", path.c_str());
}

}  // namespace

void emulated_device::play_file(const std::string& path)
{
  // Kind and path change under one lock, so whoever reads the board under that lock never meets
  // the new kind with the old path.
  SCRIPT(b.stream = stream_kind::file; set_path(b.signal.path, path));
}

void emulated_device::play_tone(double hz, double amplitude, double sample_rate)
{
  SCRIPT(b.stream = stream_kind::tone; b.signal.tone_hz = hz; b.signal.amplitude = amplitude;
         b.signal.sample_rate = sample_rate);
}

void emulated_device::play_loopback()
{
  const std::string received = received_file();
  SCRIPT(b.stream = stream_kind::loopback; set_path(b.signal.path, received);
         b.signal.heard = false);
}
void emulated_device::set_stream_faults(const stream_faults& f) { SCRIPT(b.faults = f); }
void emulated_device::vanish() { SCRIPT(b.gone = true); }

void emulated_device::answer_vendor_in(uint8_t r, const std::string& data)
{
  // The length is cut to ANSWER_MAX before memcpy uses it, so the order of these statements
  // matters. Empty data still marks the request as answered, with length 0.
  SCRIPT(b.vendor_in[r].set = true;
         b.vendor_in[r].length = static_cast<uint16_t>(std::min(data.size(), ANSWER_MAX));
         memcpy(b.vendor_in[r].data, data.data(), b.vendor_in[r].length));
}

void emulated_device::set_string(uint8_t i, const std::string& s)
{
  // Works as answer_vendor_in() does, with STRING_MAX as the limit. No terminating zero is
  // written, so the text ends where `length` says.
  SCRIPT(b.strings[i].set = true;
         b.strings[i].length = static_cast<uint8_t>(std::min(s.size(), STRING_MAX));
         memcpy(b.strings[i].text, s.data(), b.strings[i].length));
}

void emulated_device::set_realtime(uint64_t rate, size_t fifo, uint64_t bus)
{
  SCRIPT(realtime_set(b, rate, fifo, bus));
}

void emulated_device::set_own_bus(bool own)
{
  SCRIPT(realtime_own_bus(b, own));
}

#undef SCRIPT

realtime_report emulated_device::realtime() const
{
  // The engine must account for the time passed before the report is taken, or the figures would
  // be those of the board's last update. It is called before the lock is taken here.
  engine_call(engine_hook::bring_up_to_date, d_state->segment, d_state->b);
  segment_lock sl(d_state->b->lock);
  realtime_report r = realtime_report_of(*d_state->b);
  return r;
}

uint64_t emulated_device::bytes_streamed() const
{
  engine_call(engine_hook::bring_up_to_date, d_state->segment, d_state->b);
  segment_lock sl(d_state->b->lock);
  const shared_board& b = *d_state->b;
  // A rate of 0 marks a board that works on demand, which counts in stream_pos; a board in real
  // time counts in rt.produced.
  return b.rt.rate ? b.rt.produced : b.stream_pos;
}

std::string emulated_device::received() const
{
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
  // not an error.
  std::ifstream f(d_state->received_file, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string emulated_device::received_file() const
{
  return d_state->received_file;
}

std::vector<usb_event> emulated_device::events() const
{
  segment_lock sl(d_state->b->lock);
  const shared_board& b = *d_state->b;
  std::vector<usb_event> v;
  // events_total counts all events ever logged, and event k lives in slot k % EVENTS_KEPT. If
  // EVENTS_KEPT were 100 and the total 250, events 150 to 249 would remain, the first in slot 50;
  // after a clear at 200, reading starts at 200. The comparison keeps the unsigned subtraction
  // from wrapping while the ring is not yet full.
  uint64_t from = std::max(b.events_from, b.events_total > EVENTS_KEPT ? b.events_total - EVENTS_KEPT : 0);
  for (uint64_t k = from; k < b.events_total; k++)
    v.push_back(b.events[k % EVENTS_KEPT]);
  return v;
}

void emulated_device::clear_events()
{
  segment_lock sl(d_state->b->lock);
  // Only the starting point moves. The total must keep counting, since the slots are derived from
  // it.
  d_state->b->events_from = d_state->b->events_total;
}

std::vector<setup_packet> emulated_device::control_setups() const
{
  std::vector<setup_packet> v;
  // events() returns a copy, so the lock is no longer held in this loop, and setups already
  // overwritten in the ring are missing here too.
  for (const usb_event& e : events())
    if (e.kind == usb_event::control)
      v.push_back(e.setup);
  return v;
}

// ---- emulated_bus ----

struct emulated_bus::impl {
  UMockdevTestbed* testbed = nullptr;
  std::string dir;
  shared_bus* bus = nullptr;
  // Held by pointer, so the references that add() returns stay valid when the vector grows.
  std::vector<std::unique_ptr<emulated_device>> devices;
  // A deque: handlers hold the addresses of its elements.
  std::deque<std::shared_ptr<usb_device_state>> states;
  std::vector<UMockdevIoctlBase*> handlers;
};

namespace {

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state)
{
  return static_cast<usb_device_state*>(state)->handle(client);
}

// umockdev keeps an open file's client object until the file is closed.
// The device may be gone by then.
void on_client_finalized(gpointer data, GObject* client)
{
  // on_connected() allocates one weak pointer per client, and this frees it. The client is already
  // being disposed of, so its pointer may serve only to identify it.
  auto* device = static_cast<std::weak_ptr<usb_device_state>*>(data);
  if (auto s = device->lock())
    s->note_closed(reinterpret_cast<UMockdevIoctlClient*>(client));
  delete device;
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
  // `data` is the address of the shared_ptr itself, not of the state as in on_ioctl(), because a
  // weak pointer can only be made from a shared one.
  auto& state = *static_cast<std::shared_ptr<usb_device_state>*>(data);
  state->node_event(usb_event::open);
  g_object_weak_ref(G_OBJECT(client), on_client_finalized,
                    new std::weak_ptr<usb_device_state>(state));
}

}  // namespace

emulated_bus::emulated_bus() : d_impl(new impl)
{
  d_impl->testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(d_impl->testbed);
  d_impl->dir = root;
  g_free(root);
  d_impl->bus = map_bus(bus_path(d_impl->dir), true);
  if (!d_impl->bus)
    throw std::runtime_error("cannot make " + bus_path(d_impl->dir) + ": " + strerror(errno));
  // Comes after the mapping, since it also writes the limit into the shared bus.
  set_usbfs_memory_parameter(16);
}

emulated_bus::~emulated_bus()
{
  // Nodes are detached first, because their handlers hold plain addresses of the states and of the
  // deque's elements. Boards without a node never had a handler attached.
  for (const auto& s : d_impl->states)
    if (s->with_node)
      umockdev_testbed_detach_ioctl(d_impl->testbed, s->node.c_str(), nullptr);
  for (UMockdevIoctlBase* h : d_impl->handlers)
    g_object_unref(h);
  d_impl->states.clear();
  unmap_bus(d_impl->bus);
  g_object_unref(d_impl->testbed);
}

emulated_device& emulated_bus::add(uint16_t vendor, uint16_t product, bool with_node)
{
  // The first board gets number 2, the second 3, and so on; boards are never removed from the
  // deque, so no number comes twice.
  unsigned devnum = static_cast<unsigned>(d_impl->states.size()) + 2;  // 1 is the root hub
  std::shared_ptr<usb_device_state>& state = d_impl->states.emplace_back(
      std::make_shared<usb_device_state>(d_impl->dir, vendor, product, devnum, with_node));
  // Attach the handler first, then add the device.
  if (with_node) {
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), state.get());
    g_signal_connect(handler, "client-connected", G_CALLBACK(on_connected), &state);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(d_impl->testbed, state->node.c_str(), handler, &error))
      throw std::runtime_error(std::string("umockdev attach: ") + error->message);
    d_impl->handlers.push_back(handler);
  }
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(
          d_impl->testbed, device_record(devnum, vendor, product, with_node).c_str(), &error))
    throw std::runtime_error(std::string("umockdev add: ") + error->message);
  d_impl->devices.emplace_back(new emulated_device(state));
  return *d_impl->devices.back();
}

void emulated_bus::set_speed(const emulated_device& d, int speed)
{
  // sysfs gives Mb/s.
  const char* mbps = speed == LIBUSB_SPEED_SUPER_PLUS ? "10000"
                     : speed == LIBUSB_SPEED_SUPER   ? "5000"
                     : speed == LIBUSB_SPEED_HIGH    ? "480"
                     : speed == LIBUSB_SPEED_FULL    ? "12"
                                                     : "1.5";
  // A speed not named above, low speed included, is written as 1.5.
  umockdev_testbed_set_attribute(d_impl->testbed, sys_path(d.address()).c_str(), "speed", mbps);
}

int emulated_bus::speed_carrying(uint64_t bus_rate)
{
  // The speeds are tried from slow to fast, so the first that fits is the slowest. The fallback is
  // returned without checking that it carries the rate.
  for (int speed : {LIBUSB_SPEED_HIGH, LIBUSB_SPEED_SUPER})
    if (static_cast<uint64_t>(fusb_sysconfig::max_bulk_rate(speed)) >= bus_rate)
      return speed;
  return LIBUSB_SPEED_SUPER_PLUS;
}

void emulated_bus::set_usbfs_memory(uint64_t bytes)
{
  segment_lock sl(d_impl->bus->lock);
  d_impl->bus->limit = bytes;
}

void emulated_bus::set_usbfs_memory_parameter(unsigned mb)
{
  std::string dir = d_impl->dir + "/sys/module/usbcore/parameters";
  GError* error = nullptr;
  // If the directory cannot be made, the file is not tried and `error` stays null, hence the test
  // in the message.
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0 ||
      !g_file_set_contents((dir + "/usbfs_memory_mb").c_str(), (std::to_string(mb) + "\n").c_str(),
                           -1, &error))
    throw std::runtime_error("cannot write " + dir + "/usbfs_memory_mb" +
                             (error ? std::string(": ") + error->message : std::string()));
  // Reached only once the file is written, so a failure leaves the limit as it was. 16 becomes 16
  // << 20 = 16777216 bytes; widening first keeps 4096 and more from overflowing 32 bits.
  set_usbfs_memory(mb ? uint64_t{mb} << 20 : UINT64_MAX);
}

uint64_t emulated_bus::usbfs_memory_in_use() const
{
  segment_lock sl(d_impl->bus->lock);
  return bus_memory_used(*d_impl->bus);
}

const std::vector<std::unique_ptr<emulated_device>>& emulated_bus::devices() const
{
  return d_impl->devices;
}

void emulated_bus::hold_clock(bool held)
{
  using call = void (*)(int);
  static call hold = reinterpret_cast<call>(dlsym(RTLD_DEFAULT, "quarn_emu_hold_clock"));
  if (hold)
    hold(held);
}

bool emulated_bus::available()
{
  const char* preload = getenv("LD_PRELOAD");
  // Looks at the variable's text only, not at what the loader did with it.
  return preload && strstr(preload, "umockdev-preload");
}

void run_under_umockdev(int argc, char** argv)
{
  (void)argc;
  // Ends the cycle: the re-executed program comes through here again and must find the preload in
  // its environment, or it would execute itself forever.
  if (emulated_bus::available())
    return;
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  // Options already set are kept: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  std::string preload = EMU_LD_PRELOAD;
  // An existing list goes behind the emulator's, which must come first.
  if (getenv("LD_PRELOAD") && *getenv("LD_PRELOAD"))
    preload += std::string(":") + getenv("LD_PRELOAD");
  setenv("LD_PRELOAD", preload.c_str(), 1);
  char path[4096];
  // readlink() writes no terminating zero; asking for one byte less than the buffer leaves room
  // for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) {
    perror("/proc/self/exe");
    exit(127);
  }
  path[n] = 0;
  // execv() passes on the environment set above and returns only on failure, so the lines after it
  // are the error path.
  execv(path, argv);
  perror(path);
  exit(127);
}

}  // namespace quarn_test
