// A board as the test's side of the bus holds it: its shared state, and
// umockdev's handler for the requests that are not URBs (claims, which
// belong to umockdev's open files, and the rest that the kernel answers).
#ifndef INCLUDED_QUARN_EMU_DEVICE_STATE_H
#define INCLUDED_QUARN_EMU_DEVICE_STATE_H

#include "board_state.h"
#include "descriptors.h"

#include <umockdev.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn_test {

// A board: its shared state, and what umockdev's handler keeps of it
// (claims, which belong to umockdev's open files).
class usb_device_state {
public:
  usb_device_state(const std::string& dir, uint16_t vendor, uint16_t product, unsigned devnum,
                   bool with_node)
    : vendor(vendor), product(product), devnum(devnum), with_node(with_node),
      node(node_path(devnum)), segment(board_path(dir, devnum)),
      received_file(received_path(dir, devnum))
  {
    b = map_board(segment, true);
    if (!b)
      throw std::runtime_error("cannot make " + segment + ": " + strerror(errno));
    b->vendor = vendor;
    b->product = product;
    b->devnum = devnum;
  }

  ~usb_device_state()
  {
    for (auto& p : pending)
      drop(*p);
    unmap_board(b);
  }

  gboolean handle(UMockdevIoctlClient* client);

  void node_event(usb_event::kind_t kind)
  {
    segment_lock sl(b->lock);
    note_event(*b, usb_event{kind});
  }

  // Called when umockdev lets go of an open file, from any thread.
  void note_closed(UMockdevIoctlClient* client)
  {
    std::lock_guard<std::mutex> g(closed_lock);
    closed.push_back(client);
  }
  // A closed file gives up its interfaces, as with the kernel.  Runs under
  // `lock`, before anything that could meet a new file at a closed one's
  // address.
  void forget_closed();

  const uint16_t vendor, product;
  const unsigned devnum;
  const bool with_node;
  const std::string node, segment, received_file;
  shared_board* b = nullptr;

  mutable std::mutex lock;
  int claim_err = 0;
  int set_interface_err = 0;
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

private:
  int claim(UMockdevIoctlClient* client, unsigned ifnum);
  void wait_for_holder(UMockdevIoctlClient* client, unsigned ifnum);
  static gboolean on_claim_tick(gpointer p);
  static void drop(pending_claim& p);
  int release_interface(UMockdevIoctlClient* client, unsigned ifnum);
};

}  // namespace quarn_test

#endif
