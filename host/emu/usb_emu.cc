#include "usb_emu.h"

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace quarn_test {

bool setup_packet::operator==(const setup_packet& o) const
{
  return bmRequestType == o.bmRequestType && bRequest == o.bRequest && wValue == o.wValue &&
         wIndex == o.wIndex && wLength == o.wLength;
}

void fill_stream(stream_kind kind, uint64_t pos, unsigned char* out, size_t n)
{
  // Whole values of `width` bytes in host order; any start position works.
  const size_t width = kind == stream_kind::counting16 ? 2 : 4;
  while (n > 0) {
    uint64_t k = pos / width;
    unsigned char b[4];
    if (kind == stream_kind::counting16) {
      unsigned c = static_cast<unsigned>(k & 0xfff);
      uint16_t w = static_cast<uint16_t>(((c & 0xf) << 12) | c);
      memcpy(b, &w, 2);
    }
    else {
      uint32_t v = static_cast<uint32_t>(k);
      memcpy(b, &v, 4);
    }
    size_t off = pos % width, m = std::min(width - off, n);
    memcpy(out, b + off, m);
    out += m, pos += m, n -= m;
  }
}

namespace {

using clock_type = std::chrono::steady_clock;
const uint64_t NEVER = UINT64_MAX;
const size_t PACKET = 512;

// The board's one interface: its alternate settings and bulk endpoints, as
// the descriptors below give them.
const unsigned INTERFACE = 0;
const unsigned ALT_SETTINGS = 2;
const uint8_t ENDPOINTS[] = {0x86, 0x02};

// The kernel frees a file's interfaces when it is closed; umockdev lets go
// of a closed file a little later.  A claim that meets another holder
// waits this long for it to go before it is refused.
const gint64 CLAIM_GRACE_US = 300000;
const guint CLAIM_TICK_MS = 5;

// A URB the device holds until libusb reaps it.
struct urb_record {
  UMockdevIoctlClient* client = nullptr;  // the open file that submitted it
  UMockdevIoctlData* urb = nullptr;  // view of the caller's struct usbdevfs_urb
  UMockdevIoctlData* buf = nullptr;  // view of its buffer
  gulong addr = 0;                   // the caller's address of the URB
  unsigned char type = 0;
  unsigned char endpoint = 0;
  int length = 0;
  bool held = false;                 // completes only when discarded
  int status = 0;
  std::string in_data;               // control IN answer
  int out_length = 0;                // control OUT data length
  clock_type::time_point ready_at{};
  // A bulk transfer of a board in real time: bytes filled (IN) or taken
  // (OUT) so far, and whether it is complete.
  bool realtime = false;
  int filled = 0;
  bool done = false;
  uint64_t charged = 0;              // usbfs memory it holds
};

// What usbfs charges a transfer beside its buffer (its struct async and
// struct urb, rounded up).
const uint64_t USBFS_PER_URB = 512;

// A stretch of the IN stream, by stream byte, waiting in a FIFO.
struct stretch {
  uint64_t start, length;
};

}  // namespace

class usb_device_state {
public:
  usb_device_state(uint16_t vendor, uint16_t product, unsigned devnum, bool with_node,
                   std::shared_ptr<usbfs_memory> memory)
    : vendor(vendor), product(product), devnum(devnum), with_node(with_node),
      memory(std::move(memory))
  {
    char b[64];
    snprintf(b, sizeof(b), "/dev/bus/usb/001/%03u", devnum);
    node = b;
    // libusb lists devices in the reverse order of their sysfs paths; ports
    // count down so that the list order is the order of adding.
    snprintf(b, sizeof(b), "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%u", 99 - devnum);
    syspath = b;
  }

  ~usb_device_state()
  {
    for (urb_record& u : urbs)
      release(u);
    for (auto& p : pending)
      drop(*p);
  }

  std::string record() const;
  gboolean handle(UMockdevIoctlClient* client);

  void node_event(usb_event::kind_t kind)
  {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(usb_event{kind});
  }

  // Called when umockdev lets go of an open file, from any thread.
  void note_closed(UMockdevIoctlClient* client)
  {
    std::lock_guard<std::mutex> g(closed_lock);
    closed.push_back(client);
  }
  // A closed file gives up its interfaces and its URBs, as with the
  // kernel.  Runs under `lock`, before anything that could meet a new file
  // at a closed one's address.
  void forget_closed();

  const uint16_t vendor, product;
  const unsigned devnum;
  const bool with_node;
  const std::shared_ptr<usbfs_memory> memory;
  std::string node, syspath;

  mutable std::mutex lock;
  int claim_err = 0;
  int set_interface_err = 0;
  usb_fault control;
  usb_fault bulk_out;
  std::map<uint8_t, std::string> vendor_in;
  std::map<uint8_t, std::string> strings;
  stream_kind stream = stream_kind::counting16;
  stream_faults faults;
  uint64_t stream_pos = 0;
  bool stalled = false;
  bool gone = false;
  int unplug_errors = 0;  // transfers failed since the unplug
  bool partial_given = false;  // a transfer cancelled since the last submission got data
  std::string out_data;
  std::vector<usb_event> events;
  std::deque<urb_record> urbs;
  std::map<unsigned, UMockdevIoctlClient*> claims;  // interface -> holder

  // A claim waiting for its interface's holder to be closed.
  struct pending_claim {
    usb_device_state* state;
    UMockdevIoctlClient* client;  // referenced until answered
    unsigned ifnum;
    gint64 give_up_at;  // g_get_monotonic_time()
    GSource* timer;
  };
  std::vector<std::unique_ptr<pending_claim>> pending;

  std::mutex closed_lock;
  std::vector<UMockdevIoctlClient*> closed;

  // A board in real time (rate > 0).  Between two requests nothing the
  // host does can change what the board does, so it is brought up to date
  // at each request, and whenever it is looked at.  Data crosses the bus
  // packet by packet at the emulated bus's speed.
  struct realtime_state {
    uint64_t rate = 0;  // bytes per second; 0: on demand
    uint64_t fifo = 0;
    uint64_t bus = 0;   // bytes per second
    int64_t packet_ns = 0;  // a packet's time on the bus
    int64_t sim_ns = 0; // brought up to date until then
    // Input, from the first input submission on.
    bool in_running = false;
    int64_t in_t0 = 0;
    std::deque<stretch> in_fifo;
    uint64_t in_level = 0;
    uint64_t in_credit = 0;  // bytes the bus may still move in this packet time
    // A loss counts once the board takes data again after it: data lost at
    // the end of a stream leaves no hole in it.
    bool loss_open = false;
    uint64_t loss_place = 0, loss_bytes = 0;
    // Output: played from the FIFO once it is full (or once no more has
    // come for as long as a full FIFO plays), until it runs empty.
    bool playing = false;
    int64_t out_last_ns = 0;  // when the last output transfer came
    int64_t play_t0 = 0;
    uint64_t played_at_t0 = 0;
    uint64_t out_level = 0;
    uint64_t out_credit = 0;
    bool out_dry = false;
    uint64_t dry_place = 0;
    realtime_report report;
  } rt;
  void rt_advance();

private:
  // Lets go of the views of the caller's URB and gives back the usbfs
  // memory it held, as usbfs does once a URB is reaped or its file closed.
  void release(urb_record& u)
  {
    if (u.buf)
      umockdev_ioctl_data_unref(u.buf);
    if (u.urb)
      umockdev_ioctl_data_unref(u.urb);
    u.buf = u.urb = nullptr;
    std::lock_guard<std::mutex> g(memory->lock);
    memory->used -= u.charged;
    u.charged = 0;
  }

  int claim(UMockdevIoctlClient* client, unsigned ifnum);
  void wait_for_holder(UMockdevIoctlClient* client, unsigned ifnum);
  static gboolean on_claim_tick(gpointer p);
  static void drop(pending_claim& p);
  int release_interface(UMockdevIoctlClient* client, unsigned ifnum);
  void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void control_request(urb_record& u);
  void produce_in(urb_record& u, struct usbdevfs_urb* urb);
  bool under_way(const urb_record& u, UMockdevIoctlClient* client) const;
  void partial_on_discard(urb_record& u);
  size_t stream_width() const { return stream == stream_kind::counting16 ? 2 : 4; }
  void rt_produce(int64_t until);
  void rt_offer(uint64_t pos, uint64_t n);
  void rt_lose(uint64_t n);
  void rt_play(int64_t until);
  void rt_bus(int64_t dt, std::vector<urb_record*>& in, size_t& in_at,
              std::vector<urb_record*>& out, size_t& out_at);
  void rt_maybe_play(bool more_pending);
};

namespace {

std::string hex(const std::vector<uint8_t>& bytes)
{
  std::string s;
  char b[3];
  for (uint8_t v : bytes) {
    snprintf(b, sizeof(b), "%02X", v);
    s += b;
  }
  return s;
}

// Device and configuration descriptors of the board: vendor class, one
// interface with two alternate settings, bulk IN endpoint 6 and OUT 2.
std::vector<uint8_t> descriptors(uint16_t vendor, uint16_t product)
{
  std::vector<uint8_t> d = {
    18, 1, 0x00, 0x02, 0xff, 0xff, 0xff, 64,
    static_cast<uint8_t>(vendor & 0xff), static_cast<uint8_t>(vendor >> 8),
    static_cast<uint8_t>(product & 0xff), static_cast<uint8_t>(product >> 8),
    0x00, 0x01, 1, 2, 3, 1,
  };
  const std::vector<uint8_t> config_body = {
    9, 4, 0, 0, 2, 0xff, 0xff, 0xff, 0,  // interface 0, alt 0
    7, 5, 0x86, 2, 0x00, 0x02, 0,        // EP6 IN bulk 512
    7, 5, 0x02, 2, 0x00, 0x02, 0,        // EP2 OUT bulk 512
    9, 4, 0, 1, 2, 0xff, 0xff, 0xff, 0,  // interface 0, alt 1
    7, 5, 0x86, 2, 0x00, 0x02, 0,
    7, 5, 0x02, 2, 0x00, 0x02, 0,
  };
  uint16_t total = static_cast<uint16_t>(9 + config_body.size());
  std::vector<uint8_t> config = {9, 2, static_cast<uint8_t>(total & 0xff),
                                 static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50};
  d.insert(d.end(), config.begin(), config.end());
  d.insert(d.end(), config_body.begin(), config_body.end());
  return d;
}

}  // namespace

std::string usb_device_state::record() const
{
  char devnum_s[8];
  snprintf(devnum_s, sizeof(devnum_s), "%03u", devnum);
  std::string r = "P: " + syspath.substr(strlen("/sys")) + "\n";
  if (with_node)
    r += "N: " + node.substr(strlen("/dev/")) + "\n";
  r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\n";
  r += std::string("E: DEVNUM=") + devnum_s + "\n";
  r += "E: DEVNAME=" + node + "\n";
  r += "A: busnum=1\\n\n";
  r += "A: devnum=" + std::to_string(devnum) + "\\n\n";
  r += "A: speed=480\\n\nA: bConfigurationValue=1\\n\n";
  r += "H: descriptors=" + hex(descriptors(vendor, product)) + "\n";
  return r;
}

namespace {

// The caller's value behind an ioctl's pointer argument.
template <typename T>
T read_arg(UMockdevIoctlData* arg)
{
  T value{};
  UMockdevIoctlData* v = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
  if (v) {
    memcpy(&value, v->data, sizeof(T));
    umockdev_ioctl_data_unref(v);
  }
  return value;
}

template <typename T>
void write_arg(UMockdevIoctlData* arg, const T& value)
{
  UMockdevIoctlData* v = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
  if (v) {
    memcpy(v->data, &value, sizeof(T));
    umockdev_ioctl_data_unref(v);
  }
}

// Success, or failure with `err` as errno.
void complete(UMockdevIoctlClient* client, int err)
{
  if (err)
    umockdev_ioctl_client_complete(client, -1, err);
  else
    umockdev_ioctl_client_complete(client, 0, 0);
}

// A one-shot fault at stream byte `at`: true once the stream gets there,
// and the fault is used up.
bool reached(uint64_t& at, uint64_t pos)
{
  if (at == UINT64_MAX || pos < at)
    return false;
  at = UINT64_MAX;
  return true;
}

}  // namespace

gboolean usb_device_state::handle(UMockdevIoctlClient* client)
{
  std::lock_guard<std::mutex> g(lock);
  forget_closed();
  rt_advance();
  gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);

  if (request == USBDEVFS_GET_CAPABILITIES) {
    write_arg<uint32_t>(arg, USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                 USBDEVFS_CAP_REAP_AFTER_DISCONNECT);
    complete(client, 0);
    return TRUE;
  }
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    reap(client, arg);
    return TRUE;
  }
  if (gone) {
    complete(client, ENODEV);
    return TRUE;
  }

  switch (request) {
  case USBDEVFS_CLAIMINTERFACE:
  case USBDEVFS_RELEASEINTERFACE: {
    usb_event e{request == USBDEVFS_CLAIMINTERFACE ? usb_event::claim : usb_event::release};
    e.interface = read_arg<unsigned>(arg);
    events.push_back(e);
    // A scripted failure comes first.
    int err = claim_err;
    if (e.kind == usb_event::release)
      err = release_interface(client, e.interface);
    else if (!err)
      err = claim(client, e.interface);
    if (err == EBUSY && !claim_err)
      wait_for_holder(client, e.interface);
    else
      complete(client, err);
    return TRUE;
  }
  case USBDEVFS_SETINTERFACE: {
    auto si = read_arg<struct usbdevfs_setinterface>(arg);
    usb_event e{usb_event::set_interface};
    e.interface = si.interface;
    e.alt = si.altsetting;
    events.push_back(e);
    // Using an interface that this file has not claimed claims it, as
    // usbfs does.
    int err = set_interface_err;
    if (!err)
      err = claim(client, si.interface);
    if (!err && si.altsetting >= ALT_SETTINGS)
      err = EINVAL;
    complete(client, err);
    return TRUE;
  }
  case USBDEVFS_SUBMITURB:
    submit(client, arg);
    return TRUE;
  case USBDEVFS_DISCARDURB:
    discard(client, arg);
    return TRUE;
  case USBDEVFS_CLEAR_HALT:
    stalled = false;
    complete(client, 0);
    return TRUE;
  default:
    events.push_back(usb_event{usb_event::other});
    complete(client, ENOTTY);
    return TRUE;
  }
}

// The kernel's answers: ENOENT for an interface the descriptors do not
// have, EBUSY for one that another open file holds.
int usb_device_state::claim(UMockdevIoctlClient* client, unsigned ifnum)
{
  if (ifnum != INTERFACE)
    return ENOENT;
  auto it = claims.find(ifnum);
  if (it != claims.end())
    return it->second == client ? 0 : EBUSY;
  claims[ifnum] = client;
  return 0;
}

int usb_device_state::release_interface(UMockdevIoctlClient* client, unsigned ifnum)
{
  if (ifnum != INTERFACE)
    return ENOENT;
  auto it = claims.find(ifnum);
  if (it == claims.end() || it->second != client)
    return EINVAL;
  claims.erase(it);
  return 0;
}

void usb_device_state::wait_for_holder(UMockdevIoctlClient* client, unsigned ifnum)
{
  // Runs on umockdev's worker thread, whose context is the thread default.
  // umockdev keeps a client only while it handles its request.
  auto p = std::make_unique<pending_claim>(pending_claim{
      this, static_cast<UMockdevIoctlClient*>(g_object_ref(client)), ifnum,
      g_get_monotonic_time() + CLAIM_GRACE_US, g_timeout_source_new(CLAIM_TICK_MS)});
  g_source_set_callback(p->timer, on_claim_tick, p.get(), nullptr);
  g_source_attach(p->timer, g_main_context_get_thread_default());
  pending.push_back(std::move(p));
}

void usb_device_state::drop(pending_claim& p)
{
  g_source_destroy(p.timer);
  g_source_unref(p.timer);
  g_object_unref(p.client);
}

gboolean usb_device_state::on_claim_tick(gpointer data)
{
  pending_claim* p = static_cast<pending_claim*>(data);
  usb_device_state* s = p->state;
  std::lock_guard<std::mutex> g(s->lock);
  s->forget_closed();
  for (auto it = s->pending.begin(); it != s->pending.end(); ++it) {
    if (it->get() != p)
      continue;
    int err = s->claim(p->client, p->ifnum);
    if (err == EBUSY && g_get_monotonic_time() < p->give_up_at)
      return G_SOURCE_CONTINUE;
    complete(p->client, err);
    drop(*p);
    s->pending.erase(it);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_REMOVE;
}

void usb_device_state::forget_closed()
{
  std::vector<UMockdevIoctlClient*> gone_files;
  {
    std::lock_guard<std::mutex> g(closed_lock);
    gone_files.swap(closed);
  }
  for (UMockdevIoctlClient* client : gone_files) {
    for (auto it = claims.begin(); it != claims.end();)
      it = it->second == client ? claims.erase(it) : std::next(it);
    for (auto it = urbs.begin(); it != urbs.end();) {
      if (it->client == client) {
        release(*it);
        it = urbs.erase(it);
      }
      else {
        ++it;
      }
    }
  }
}

void usb_device_state::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
  urb_record u;
  u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_urb), nullptr);
  if (!u.urb) {
    complete(client, EFAULT);
    return;
  }
  u.client = client;
  u.addr = u.urb->client_addr;
  struct usbdevfs_urb urb;
  memcpy(&urb, u.urb->data, sizeof(urb));
  u.type = urb.type;
  u.endpoint = urb.endpoint;
  u.length = urb.buffer_length;
  if (u.type != USBDEVFS_URB_TYPE_CONTROL) {
    // An endpoint the interface does not have, or an interface that
    // another file holds (using it claims it).
    bool out = !(u.endpoint & 0x80);
    int err = std::count(std::begin(ENDPOINTS), std::end(ENDPOINTS), u.endpoint)
                  ? claim(client, INTERFACE)
                  : ENOENT;
    if (!err && out)
      err = bulk_out.err;
    if (err) {
      umockdev_ioctl_data_unref(u.urb);
      complete(client, err);
      return;
    }
  }
  {
    std::lock_guard<std::mutex> g(memory->lock);
    uint64_t cost = static_cast<uint64_t>(std::max(u.length, 0)) + USBFS_PER_URB;
    if (memory->used + cost > memory->limit) {
      umockdev_ioctl_data_unref(u.urb);
      complete(client, ENOMEM);
      return;
    }
    memory->used += cost;
    u.charged = cost;
  }
  if (u.length > 0)
    u.buf = umockdev_ioctl_data_resolve(u.urb, G_STRUCT_OFFSET(struct usbdevfs_urb, buffer),
                                        static_cast<gsize>(u.length), nullptr);
  u.ready_at = clock_type::now();

  if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
    control_request(u);
  }
  else {
    usb_event e{usb_event::submit};
    e.endpoint = u.endpoint;
    e.length = u.length;
    events.push_back(e);
    if (!(u.endpoint & 0x80) && bulk_out.times != 0) {
      if (bulk_out.after > 0) {
        bulk_out.after--;
      }
      else {
        u.held = bulk_out.never_complete;
        u.status = bulk_out.urb_status;
        if (bulk_out.times > 0 && --bulk_out.times == 0)
          bulk_out = usb_fault();
      }
    }
    u.realtime = rt.rate > 0 && !u.held && !u.status;
  }
  urbs.push_back(u);
  partial_given = false;
  if (u.realtime && (u.endpoint & 0x80) && !rt.in_running) {
    rt.in_running = true;
    rt.in_t0 = rt.sim_ns;
  }
  if (u.realtime && !(u.endpoint & 0x80))
    rt.out_last_ns = rt.sim_ns;
  complete(client, 0);
}

void usb_device_state::control_request(urb_record& u)
{
  usb_event e{usb_event::control};
  if (u.buf && u.length >= 8) {
    const uint8_t* s = u.buf->data;
    e.setup = setup_packet{s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8),
                           static_cast<uint16_t>(s[4] | s[5] << 8),
                           static_cast<uint16_t>(s[6] | s[7] << 8)};
  }
  events.push_back(e);
  const setup_packet& s = e.setup;

  if (control.never_complete) {
    u.held = true;
    return;
  }
  if (control.urb_status) {
    u.status = control.urb_status;
    return;
  }
  std::string answer;
  if (s.bmRequestType == 0x80 && s.bRequest == 6 && (s.wValue >> 8) == 3) {
    uint8_t index = s.wValue & 0xff;
    if (index == 0) {
      answer = std::string("\x04\x03\x09\x04", 4);
    }
    else {
      auto it = strings.find(index);
      if (it == strings.end()) {
        u.status = -EPIPE;
        return;
      }
      answer.push_back(static_cast<char>(2 + 2 * it->second.size()));
      answer.push_back(3);
      for (char c : it->second) {
        answer.push_back(c);
        answer.push_back(0);
      }
    }
  }
  else if (s.bmRequestType == 0xC0) {
    auto it = vendor_in.find(s.bRequest);
    if (it != vendor_in.end())
      answer = it->second;
  }
  if (s.bmRequestType & 0x80)
    u.in_data = answer.substr(0, std::min<size_t>(answer.size(), s.wLength));
  else
    u.out_length = s.wLength;
}

void usb_device_state::produce_in(urb_record& u, struct usbdevfs_urb* urb)
{
  stream_faults& f = faults;
  const uint64_t end = stream_pos + static_cast<uint64_t>(u.length);

  // A stalled endpoint sends nothing until the host clears the halt.
  if (stalled) {
    urb->status = -EPIPE;
    urb->actual_length = 0;
    return;
  }
  if (reached(f.lose_block_at, stream_pos))
    stream_pos = end;
  size_t n = static_cast<size_t>(u.length);
  int status = 0;
  if (f.short_packet_at >= stream_pos && f.short_packet_at < stream_pos + n) {
    n = static_cast<size_t>(f.short_packet_at - stream_pos);
    f.short_packet_at = NEVER;
  }
  // A stall or an error in this transfer ends it there, with what came
  // before; the stall stays.
  for (uint64_t* at : {&f.stall_at, &f.error_at}) {
    if (*at >= stream_pos && *at < stream_pos + n) {
      n = static_cast<size_t>(*at - stream_pos);
      status = at == &f.stall_at ? -EPIPE : -EPROTO;
      stalled = at == &f.stall_at;
      *at = NEVER;
    }
  }
  unsigned char* out = u.buf ? u.buf->data : nullptr;
  size_t done = 0;
  while (done < n && out) {
    size_t m = std::min(PACKET, n - done);
    if (reached(f.lose_packet_at, stream_pos))
      stream_pos += PACKET;  // that packet never reaches the host
    fill_stream(stream, stream_pos, out + done, m);
    stream_pos += m;
    done += m;
  }
  urb->status = status;
  urb->actual_length = static_cast<int>(done);
}

void usb_device_state::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
  auto now = clock_type::now();
  // Each endpoint completes in order: a URB that is held or paused holds
  // back the ones behind it on its endpoint only.
  std::set<unsigned char> waiting;
  for (auto it = urbs.begin(); it != urbs.end(); ++it) {
    urb_record& u = *it;
    if (u.client != client || waiting.count(u.endpoint))
      continue;
    if ((u.held && !gone) || u.ready_at > now || (u.realtime && !u.done && !u.status && !gone)) {
      waiting.insert(u.endpoint);
      continue;
    }

    // The pause and the vanishing act when the IN stream gets there.
    bool stream_in = u.type == USBDEVFS_URB_TYPE_BULK && (u.endpoint & 0x80) && !u.status &&
                     !gone && !u.realtime;
    if (stream_in && reached(faults.pause_at, stream_pos)) {
      u.ready_at = now + faults.pause_for;
      waiting.insert(u.endpoint);
      continue;
    }
    if (stream_in && reached(faults.vanish_at, stream_pos))
      gone = true;

    struct usbdevfs_urb* urb = reinterpret_cast<struct usbdevfs_urb*>(u.urb->data);
    if (u.realtime && !gone) {
      // Filled, or taken, as time went by; a discarded one keeps what it got.
      urb->status = u.status;
      urb->actual_length = u.filled;
    }
    else if (u.status || gone) {
      // An unplug shows as a transaction error on the transfer under way,
      // then the others are shut down.
      urb->status = u.status ? u.status : unplug_errors++ == 0 ? -EPROTO : -ESHUTDOWN;
      urb->actual_length = u.status == -ENOENT ? u.filled : 0;
    }
    else if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
      urb->status = 0;
      urb->actual_length = static_cast<int>(u.in_data.size()) + u.out_length;
      if (!u.in_data.empty())
        memcpy(u.buf->data + 8, u.in_data.data(), u.in_data.size());
    }
    else if (stream_in) {
      produce_in(u, urb);
    }
    else {
      // The board has taken the data only now.
      if (!(u.endpoint & 0x80) && u.buf)
        out_data.append(reinterpret_cast<const char*>(u.buf->data), static_cast<size_t>(u.length));
      urb->status = 0;
      urb->actual_length = u.length;
    }

    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
    umockdev_ioctl_data_unref(slot);
    complete(client, 0);
    release(u);
    urbs.erase(it);
    return;
  }
  complete(client, gone ? ENODEV : EAGAIN);
}

void usb_device_state::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
  gulong addr = 0;
  memcpy(&addr, arg->data, std::min<size_t>(sizeof(addr), static_cast<size_t>(arg->data_len)));
  for (urb_record& u : urbs) {
    if (u.client != client || u.addr != addr)
      continue;
    usb_event e{usb_event::discard};
    e.endpoint = u.endpoint;
    events.push_back(e);
    if (u.realtime && u.done) {
      // Complete, waiting to be reaped: no longer pending, as with usbfs.
      complete(client, EINVAL);
      return;
    }
    if (u.realtime && !(u.endpoint & 0x80) && u.filled > 0 && !u.status)
      out_data.append(reinterpret_cast<const char*>(u.buf->data), static_cast<size_t>(u.filled));
    // The board was sending into one transfer when the cancels began.
    if (!partial_given && under_way(u, client)) {
      partial_on_discard(u);
      partial_given = true;
    }
    u.held = false;
    u.status = -ENOENT;
    u.ready_at = clock_type::now();
    complete(client, 0);
    return;
  }
  complete(client, EINVAL);
}

// The transfer a board on demand is sending when the host discards it: the
// first of its endpoint's still pending, streaming, and not held back.
bool usb_device_state::under_way(const urb_record& u, UMockdevIoctlClient* client) const
{
  if (u.realtime || u.type != USBDEVFS_URB_TYPE_BULK || !(u.endpoint & 0x80) || u.held ||
      u.status || stalled || gone || u.ready_at > clock_type::now() || !u.buf ||
      u.length < static_cast<int>(PACKET))
    return false;
  for (const urb_record& v : urbs) {
    if (&v == &u)
      return true;
    if (v.client == client && v.endpoint == u.endpoint && !v.status)
      return false;
  }
  return false;
}

// A discarded transfer comes back with what it had received: one packet.
void usb_device_state::partial_on_discard(urb_record& u)
{
  fill_stream(stream, stream_pos, u.buf->data, PACKET);
  stream_pos += PACKET;
  u.filled = static_cast<int>(PACKET);
}

// ---- a board in real time ----

namespace {

int64_t ns_of(clock_type::time_point t)
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Bytes due at `rate` after `ns` nanoseconds.
uint64_t bytes_after(uint64_t rate, int64_t ns)
{
  return static_cast<uint64_t>(static_cast<long double>(rate) * ns / 1e9L);
}

bool pending_rt(const urb_record& u, bool input)
{
  return u.realtime && !u.done && !u.status && ((u.endpoint & 0x80) != 0) == input;
}

}  // namespace

void usb_device_state::rt_advance()
{
  if (rt.rate == 0)
    return;
  int64_t now = ns_of(clock_type::now());
  if (rt.sim_ns == 0)
    rt.sim_ns = now;
  std::vector<urb_record*> in, out;
  for (urb_record& u : urbs) {
    if (pending_rt(u, true))
      in.push_back(&u);
    else if (pending_rt(u, false))
      out.push_back(&u);
  }
  size_t in_at = 0, out_at = 0;
  while (rt.sim_ns < now && !gone) {
    // Packet by packet while the bus has work, else in one step.
    bool bus = (rt.in_running && in_at < in.size()) || out_at < out.size();
    int64_t next = bus ? std::min(now, rt.sim_ns + rt.packet_ns) : now;
    rt_produce(next);
    rt_play(next);
    if (bus)
      rt_bus(next - rt.sim_ns, in, in_at, out, out_at);
    rt.sim_ns = next;
    rt_maybe_play(out_at < out.size());
  }
  rt.sim_ns = now;
}

// Input produced until `until` goes into the FIFO; what finds no room is
// lost, and the stream goes on past it.
void usb_device_state::rt_produce(int64_t until)
{
  if (!rt.in_running)
    return;
  const uint64_t width = stream_width();
  uint64_t due = bytes_after(rt.rate, until - rt.in_t0);
  due -= due % width;
  if (due <= rt.report.produced)
    return;
  uint64_t pos = rt.report.produced;
  rt.report.produced = due;
  // A packet lost inside the board: nothing the host does can show it.
  uint64_t& lose = faults.lose_packet_at;
  if (lose != NEVER && lose - lose % width + PACKET <= pos)
    lose = NEVER;  // set after the stream had passed it
  if (lose != NEVER && lose < due) {
    uint64_t from = std::max(pos, lose - lose % width), to = std::min(due, from + PACKET);
    to = std::min(to, lose - lose % width + PACKET);
    rt_offer(pos, from - pos);
    rt_lose(to - from);
    pos = to;
    if (to == lose - lose % width + PACKET)
      lose = NEVER;
  }
  rt_offer(pos, due - pos);
}

// Produced bytes from stream byte `pos` on, into the FIFO as far as it has
// room; the rest is lost.
void usb_device_state::rt_offer(uint64_t pos, uint64_t n)
{
  uint64_t m = std::min<uint64_t>(n, rt.fifo - rt.in_level);
  m -= m % stream_width();
  if (m > 0) {
    if (!rt.in_fifo.empty() && rt.in_fifo.back().start + rt.in_fifo.back().length == pos)
      rt.in_fifo.back().length += m;
    else
      rt.in_fifo.push_back({pos, m});
    rt.in_level += m;
    if (rt.loss_open) {
      rt.report.losses.push_back(rt.loss_place);
      rt.report.lost += rt.loss_bytes;
      rt.loss_open = false;
    }
  }
  if (n > m)
    rt_lose(n - m);
}

// `n` bytes of the stream that never reach the host.
void usb_device_state::rt_lose(uint64_t n)
{
  if (!rt.loss_open) {
    rt.loss_open = true;
    rt.loss_place = rt.report.delivered + rt.in_level;
    rt.loss_bytes = 0;
  }
  rt.loss_bytes += n;
}

// Output played until `until`; the board runs dry when its FIFO does.
void usb_device_state::rt_play(int64_t until)
{
  if (!rt.playing)
    return;
  uint64_t due = rt.played_at_t0 + bytes_after(rt.rate, until - rt.play_t0);
  if (due <= rt.report.played)
    return;
  uint64_t want = due - rt.report.played;
  uint64_t m = std::min(want, rt.out_level);
  rt.out_level -= m;
  rt.report.played += m;
  if (m < want) {
    rt.playing = false;
    rt.out_dry = true;
    rt.dry_place = rt.report.played;
  }
}

// What the bus moves in `dt`: a packet's worth at most each way, from the
// FIFO into the pending input transfers and from the pending output
// transfers into the FIFO, each in order.
void usb_device_state::rt_bus(int64_t dt, std::vector<urb_record*>& in, size_t& in_at,
                              std::vector<urb_record*>& out, size_t& out_at)
{
  const uint64_t width = stream_width();
  uint64_t credit = bytes_after(rt.bus, dt);
  rt.in_credit = std::min<uint64_t>(rt.in_credit + credit, PACKET);
  while (in_at < in.size() && rt.in_level > 0 && rt.in_credit >= width) {
    urb_record& u = *in[in_at];
    stretch& f = rt.in_fifo.front();
    uint64_t m = std::min({f.length, rt.in_credit - rt.in_credit % width,
                           static_cast<uint64_t>(u.length - u.filled)});
    if (u.buf)
      fill_stream(stream, f.start, u.buf->data + u.filled, static_cast<size_t>(m));
    u.filled += static_cast<int>(m);
    f.start += m, f.length -= m;
    if (f.length == 0)
      rt.in_fifo.pop_front();
    rt.in_level -= m;
    rt.in_credit -= m;
    rt.report.delivered += m;
    if (u.filled == u.length) {
      u.done = true;
      in_at++;
    }
  }
  rt.out_credit = std::min<uint64_t>(rt.out_credit + credit, PACKET);
  while (out_at < out.size() && rt.out_level < rt.fifo && rt.out_credit > 0) {
    urb_record& u = *out[out_at];
    uint64_t m = std::min({rt.fifo - rt.out_level, rt.out_credit,
                           static_cast<uint64_t>(u.length - u.filled)});
    u.filled += static_cast<int>(m);
    rt.out_level += m;
    rt.out_credit -= m;
    if (u.filled == u.length) {
      u.done = true;
      if (u.buf)
        out_data.append(reinterpret_cast<const char*>(u.buf->data), static_cast<size_t>(u.length));
      out_at++;
    }
  }
}

// Playing starts once the FIFO is full, or once no more data has come for
// as long as a full FIFO would play.
void usb_device_state::rt_maybe_play(bool more_pending)
{
  if (rt.playing || rt.out_level == 0)
    return;
  int64_t fifo_ns = static_cast<int64_t>(static_cast<long double>(rt.fifo) * 1e9L / rt.rate);
  if (rt.out_level < rt.fifo && (more_pending || rt.sim_ns - rt.out_last_ns < fifo_ns))
    return;
  if (rt.out_dry) {
    rt.report.dry_spells.push_back(rt.dry_place);
    rt.out_dry = false;
  }
  rt.playing = true;
  rt.play_t0 = rt.sim_ns;
  rt.played_at_t0 = rt.report.played;
}

// ---- emulated_device ----

emulated_device::emulated_device(std::shared_ptr<usb_device_state> s) : d_state(std::move(s)) {}

uint8_t emulated_device::address() const { return static_cast<uint8_t>(d_state->devnum); }
uint16_t emulated_device::vendor() const { return d_state->vendor; }
uint16_t emulated_device::product() const { return d_state->product; }

#define LOCKED std::lock_guard<std::mutex> g(d_state->lock)

void emulated_device::fail_claim(int err) { LOCKED; d_state->claim_err = err; }
void emulated_device::fail_set_interface(int err) { LOCKED; d_state->set_interface_err = err; }
void emulated_device::control_fault(const usb_fault& f) { LOCKED; d_state->control = f; }
void emulated_device::bulk_out_fault(const usb_fault& f) { LOCKED; d_state->bulk_out = f; }
void emulated_device::answer_vendor_in(uint8_t r, const std::string& data) { LOCKED; d_state->vendor_in[r] = data; }
void emulated_device::set_string(uint8_t i, const std::string& s) { LOCKED; d_state->strings[i] = s; }
void emulated_device::set_stream(stream_kind k) { LOCKED; d_state->stream = k; }
void emulated_device::set_stream_faults(const stream_faults& f) { LOCKED; d_state->faults = f; }

void emulated_device::set_realtime(uint64_t rate, size_t fifo, uint64_t bus)
{
  LOCKED;
  d_state->rt.rate = rate;
  d_state->rt.fifo = fifo;
  d_state->rt.bus = bus;
  d_state->rt.packet_ns = static_cast<int64_t>(PACKET * 1000000000 / bus);
  d_state->rt.sim_ns = 0;
}

realtime_report emulated_device::realtime() const
{
  LOCKED;
  d_state->rt_advance();
  return d_state->rt.report;
}

uint64_t emulated_device::bytes_streamed() const
{
  LOCKED;
  d_state->rt_advance();
  return d_state->rt.rate ? d_state->rt.report.produced : d_state->stream_pos;
}

std::string emulated_device::received() const { LOCKED; return d_state->out_data; }
void emulated_device::vanish() { LOCKED; d_state->gone = true; }
std::vector<usb_event> emulated_device::events() const { LOCKED; return d_state->events; }
void emulated_device::clear_events() { LOCKED; d_state->events.clear(); }

std::vector<setup_packet> emulated_device::control_setups() const
{
  LOCKED;
  std::vector<setup_packet> v;
  for (const usb_event& e : d_state->events)
    if (e.kind == usb_event::control)
      v.push_back(e.setup);
  return v;
}

#undef LOCKED

// ---- emulated_bus ----

struct emulated_bus::impl {
  UMockdevTestbed* testbed = nullptr;
  std::shared_ptr<usbfs_memory> memory = std::make_shared<usbfs_memory>();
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
  auto* device = static_cast<std::weak_ptr<usb_device_state>*>(data);
  if (auto s = device->lock())
    s->note_closed(reinterpret_cast<UMockdevIoctlClient*>(client));
  delete device;
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
  auto& state = *static_cast<std::shared_ptr<usb_device_state>*>(data);
  state->node_event(usb_event::open);
  g_object_weak_ref(G_OBJECT(client), on_client_finalized,
                    new std::weak_ptr<usb_device_state>(state));
}


}  // namespace

emulated_bus::emulated_bus() : d_impl(new impl)
{
  d_impl->testbed = umockdev_testbed_new();
  set_usbfs_memory_parameter(16);
}

emulated_bus::~emulated_bus()
{
  for (const auto& s : d_impl->states)
    if (s->with_node)
      umockdev_testbed_detach_ioctl(d_impl->testbed, s->node.c_str(), nullptr);
  for (UMockdevIoctlBase* h : d_impl->handlers)
    g_object_unref(h);
  g_object_unref(d_impl->testbed);
}

emulated_device& emulated_bus::add(uint16_t vendor, uint16_t product, bool with_node)
{
  unsigned devnum = static_cast<unsigned>(d_impl->states.size()) + 2;  // 1 is the root hub
  std::shared_ptr<usb_device_state>& state = d_impl->states.emplace_back(
      std::make_shared<usb_device_state>(vendor, product, devnum, with_node, d_impl->memory));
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
  if (!umockdev_testbed_add_from_string(d_impl->testbed, state->record().c_str(), &error))
    throw std::runtime_error(std::string("umockdev add: ") + error->message);
  d_impl->devices.emplace_back(new emulated_device(state));
  return *d_impl->devices.back();
}

void emulated_bus::set_usbfs_memory(uint64_t bytes)
{
  std::lock_guard<std::mutex> g(d_impl->memory->lock);
  d_impl->memory->limit = bytes;
}

void emulated_bus::set_usbfs_memory_parameter(unsigned mb)
{
  gchar* root = umockdev_testbed_get_root_dir(d_impl->testbed);
  std::string dir = std::string(root) + "/sys/module/usbcore/parameters";
  g_free(root);
  GError* error = nullptr;
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0 ||
      !g_file_set_contents((dir + "/usbfs_memory_mb").c_str(), (std::to_string(mb) + "\n").c_str(),
                           -1, &error))
    throw std::runtime_error("cannot write " + dir + "/usbfs_memory_mb" +
                             (error ? std::string(": ") + error->message : std::string()));
  set_usbfs_memory(mb ? uint64_t{mb} << 20 : UINT64_MAX);
}

uint64_t emulated_bus::usbfs_memory_in_use() const
{
  std::lock_guard<std::mutex> g(d_impl->memory->lock);
  return d_impl->memory->used;
}

const std::vector<std::unique_ptr<emulated_device>>& emulated_bus::devices() const
{
  return d_impl->devices;
}

bool emulated_bus::available()
{
  const char* preload = getenv("LD_PRELOAD");
  return preload && strstr(preload, "umockdev-preload");
}

void run_under_umockdev(int argc, char** argv)
{
  (void)argc;
  if (emulated_bus::available())
    return;
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  std::string preload = EMU_LD_PRELOAD;
  if (getenv("LD_PRELOAD") && *getenv("LD_PRELOAD"))
    preload += std::string(":") + getenv("LD_PRELOAD");
  setenv("LD_PRELOAD", preload.c_str(), 1);
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) {
    perror("/proc/self/exe");
    exit(127);
  }
  path[n] = 0;
  execv(path, argv);
  perror(path);
  exit(127);
}

}  // namespace quarn_test
