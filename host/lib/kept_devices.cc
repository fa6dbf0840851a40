// A list of (context, device) pairs that only grows, with no lock: threads
// with different contexts may find devices at once, and a context's own
// calls never overlap its end.  A node whose context has ended is free and
// is taken again, so the list is as long as the most pairs ever kept at
// once.

#include "kept_devices.h"

#include <atomic>

namespace {

struct node {
  std::atomic<libusb_context*> ctx{nullptr};  // null: free
  libusb_device* dev = nullptr;               // set before ctx is
  node* next = nullptr;                       // set before the node is listed
};

std::atomic<node*> s_head{nullptr};

// Marks a node being taken, so that no context matches it meanwhile.
libusb_context* const TAKING = reinterpret_cast<libusb_context*>(&s_head);

}  // namespace

void keep_device(libusb_context* ctx, libusb_device* dev)
{
  node* free_node = nullptr;
  for (node* n = s_head.load(std::memory_order_acquire); n; n = n->next) {
    libusb_context* c = n->ctx.load(std::memory_order_acquire);
    if (c == ctx && n->dev == dev)
      return;  // kept already
    libusb_context* expected = nullptr;
    if (!free_node && c == nullptr &&
        n->ctx.compare_exchange_strong(expected, TAKING, std::memory_order_acquire))
      free_node = n;
  }
  libusb_ref_device(dev);
  if (!free_node) {
    free_node = new node;
    free_node->ctx.store(TAKING, std::memory_order_relaxed);
    free_node->next = s_head.load(std::memory_order_relaxed);
    while (!s_head.compare_exchange_weak(free_node->next, free_node, std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
  }
  free_node->dev = dev;
  free_node->ctx.store(ctx, std::memory_order_release);
}

void release_kept_devices(libusb_context* ctx)
{
  for (node* n = s_head.load(std::memory_order_acquire); n; n = n->next) {
    if (n->ctx.load(std::memory_order_acquire) != ctx)
      continue;
    libusb_device* dev = n->dev;
    n->dev = nullptr;
    n->ctx.store(nullptr, std::memory_order_release);
    libusb_unref_device(dev);
  }
}
