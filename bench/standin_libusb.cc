// A stand-in for the part of libusb-1.0 that the fast-USB back end calls,
// for measuring the back end's own cost per block: a device streaming
// steadily, with a host that keeps up.  Each event pass completes the
// oldest transfer, so a reader waits once per block, and never the last
// one in flight, so a stream never finds itself without one.  One thread;
// nothing is checked.

#include <libusb.h>

#include <cstdlib>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>

namespace {

std::deque<libusb_transfer*> s_pending;

}  // namespace

extern "C" {

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets)
{
  (void)iso_packets;
  return static_cast<libusb_transfer*>(calloc(1, sizeof(libusb_transfer)));
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* t)
{
  free(t);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* t)
{
  s_pending.push_back(t);
  return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* t)
{
  for (auto it = s_pending.begin(); it != s_pending.end(); ++it) {
    if (*it == t) {
      s_pending.erase(it);
      t->status = LIBUSB_TRANSFER_CANCELLED;
      t->actual_length = 0;
      t->callback(t);
      return 0;
    }
  }
  return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_handle_events_locked(libusb_context*, struct timeval*)
{
  if (s_pending.size() > 1) {
    libusb_transfer* t = s_pending.front();
    s_pending.pop_front();
    t->status = LIBUSB_TRANSFER_COMPLETED;
    t->actual_length = t->length;
    t->callback(t);
  }
  return 0;
}

int LIBUSB_CALL libusb_try_lock_events(libusb_context*) { return 0; }
void LIBUSB_CALL libusb_unlock_events(libusb_context*) {}
int LIBUSB_CALL libusb_event_handling_ok(libusb_context*) { return 1; }
int LIBUSB_CALL libusb_event_handler_active(libusb_context*) { return 0; }
void LIBUSB_CALL libusb_lock_event_waiters(libusb_context*) {}
void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context*) {}
int LIBUSB_CALL libusb_wait_for_event(libusb_context*, struct timeval*) { return 0; }
libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle*) { return nullptr; }
int LIBUSB_CALL libusb_get_device_speed(libusb_device*) { return LIBUSB_SPEED_HIGH; }
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle*, unsigned char) { return 0; }
// One descriptor, always ready to read: the stand-in has events to handle
// at every look, and never leaves a completion waiting to be reaped.
const libusb_pollfd** LIBUSB_CALL libusb_get_pollfds(libusb_context*)
{
  static libusb_pollfd ready = {-1, POLLIN};
  if (ready.fd < 0) {
    ready.fd = eventfd(1, EFD_CLOEXEC);
  }
  const libusb_pollfd** list = static_cast<const libusb_pollfd**>(calloc(2, sizeof(libusb_pollfd*)));
  list[0] = &ready;
  return list;
}
void LIBUSB_CALL libusb_free_pollfds(const libusb_pollfd** fds) { free(fds); }

}  // extern "C"
