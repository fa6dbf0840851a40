// umockdev's handler for a board's requests that are not URBs.

#include "device_state.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

namespace quarn_test {

namespace {

// The kernel frees a file's interfaces when it is closed; umockdev lets go
// of a closed file a little later.  A claim that meets another holder
// waits this long for it to go before it is refused.
const gint64 CLAIM_GRACE_US = 300000;
const guint CLAIM_TICK_MS = 5;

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

}  // namespace

gboolean usb_device_state::handle(UMockdevIoctlClient* client)
{
  std::lock_guard<std::mutex> g(lock);
  forget_closed();
  gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);

  if (request == USBDEVFS_GET_CAPABILITIES) {
    write_arg<uint32_t>(arg, USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                 USBDEVFS_CAP_REAP_AFTER_DISCONNECT);
    complete(client, 0);
    return TRUE;
  }
  segment_lock sl(b->lock);
  if (b->gone) {
    complete(client, ENODEV);
    return TRUE;
  }

  switch (request) {
  case USBDEVFS_CLAIMINTERFACE:
  case USBDEVFS_RELEASEINTERFACE: {
    usb_event e{request == USBDEVFS_CLAIMINTERFACE ? usb_event::claim : usb_event::release};
    e.interface = read_arg<unsigned>(arg);
    note_event(*b, e);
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
    note_event(*b, e);
    // Using an interface that this file has not claimed claims it, as
    // usbfs does.
    int err = set_interface_err;
    if (!err)
      err = claim(client, si.interface);
    if (!err && si.altsetting >= ALT_SETTINGS)
      err = EINVAL;
    // A device clears its endpoints' halts at SetInterface, even to the
    // setting it has (USB 2.0, 9.4.5).
    if (!err)
      b->stalled = false;
    complete(client, err);
    return TRUE;
  }
  case USBDEVFS_CLEAR_HALT:
    b->stalled = false;
    complete(client, 0);
    return TRUE;
  default:
    // The URB ioctls are the preload's; a process without it cannot stream.
    note_event(*b, usb_event{usb_event::other});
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
  for (UMockdevIoctlClient* client : gone_files)
    for (auto it = claims.begin(); it != claims.end();)
      it = it->second == client ? claims.erase(it) : std::next(it);
}

}  // namespace quarn_test
