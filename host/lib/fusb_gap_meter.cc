#include "fusb_gap_meter.h"

#include "quarn_log.h"

#include <poll.h>

fusb_gap_meter::fusb_gap_meter(libusb_context* ctx, const std::atomic<int>& in_flight,
                               int64_t bus_rate, int nblocks, unsigned char address)
  : d_ctx(ctx), d_in_flight(in_flight), d_bus_rate(bus_rate), d_address(address),
    d_sums(static_cast<size_t>(std::max(nblocks, 1)))
{
  d_unjudged.reserve(d_sums.size());
}

void fusb_gap_meter::start()
{
  d_counting = false;
  d_in_gap = false;
  d_bound_ns = 0;
  d_unjudged.clear();
}

void fusb_gap_meter::gap(uint64_t place, const char* why)
{
  // Until the host has caught up, a submission with nothing pending
  // belongs to the gap it is in.
  if (!d_in_gap) {
    d_log.open(place);
    d_in_gap = true;
    quarn_log(QUARN_LOG_DEBUG, "quarn: endpoint 0x%02x: a gap counted from stream byte %llu: %s",
              d_address, static_cast<unsigned long long>(place), why);
  }
}

void fusb_gap_meter::caught_up(uint64_t place)
{
  d_log.close(place);
  d_in_gap = false;
  quarn_log(QUARN_LOG_DEBUG, "quarn: endpoint 0x%02x: caught up at stream byte %llu: a transfer "
            "was pending again with every completion handed back", d_address,
            static_cast<unsigned long long>(place));
}

uint64_t fusb_gap_meter::last_bytes(int n) const
{
  if (n <= 0 || d_submitted == 0)
    return 0;
  const uint64_t last = d_submitted - 1, size = d_sums.size();
  const uint64_t n64 = static_cast<uint64_t>(n);
  return d_sums[last % size] - (last >= n64 ? d_sums[(last - n64) % size] : 0);
}

// Only the devices' descriptors are asked for POLLOUT; libusb's own
// (its event and timer descriptors) for reading.  A device that is gone
// shows as waiting too: its transfers complete at the next pass.
int fusb_gap_meter::completions_waiting() const
{
  const libusb_pollfd** fds = libusb_get_pollfds(d_ctx);
  if (!fds)
    return -1;
  const size_t ON_STACK = 32;
  pollfd stack[ON_STACK];
  std::vector<pollfd> heap;
  pollfd* p = stack;
  size_t n = 0, all = 0;
  while (fds[all])
    all++;
  if (all > ON_STACK) {
    heap.resize(all);
    p = heap.data();
  }
  for (size_t i = 0; i < all; i++)
    if (fds[i]->events & POLLOUT)
      p[n++] = {fds[i]->fd, POLLOUT, 0};
  libusb_free_pollfds(fds);
  if (n == 0)
    return 0;
  int r = poll(p, static_cast<nfds_t>(n), 0);
  if (r < 0)
    return -1;
  return r > 0 ? 1 : 0;
}
