// The baseline the benchmarks hold the fast-USB back end against: a plain
// libusb asynchronous loop, each transfer resubmitted from its own callback,
// after its bytes are written out where there is an output.
#ifndef INCLUDED_BENCH_PLAIN_LOOP_H
#define INCLUDED_BENCH_PLAIN_LOOP_H

#include <libusb.h>

#include <cstdint>
#include <unistd.h>
#include <vector>

namespace plain_loop {

struct state {
  uint64_t received = 0;
  uint64_t wanted = 0;
  int in_flight = 0;
  bool failed = false;
  int out = -1;
};

inline void LIBUSB_CALL on_complete(libusb_transfer* t)
{
  state* p = static_cast<state*>(t->user_data);
  p->in_flight--;
  if (t->status != LIBUSB_TRANSFER_COMPLETED) {
    if (t->status != LIBUSB_TRANSFER_CANCELLED)
      p->failed = true;
    return;
  }
  p->received += static_cast<uint64_t>(t->actual_length);
  for (int done = 0, n; p->out >= 0 && done < t->actual_length; done += n)
    if ((n = static_cast<int>(write(p->out, t->buffer + done,
                                    static_cast<size_t>(t->actual_length - done)))) <= 0) {
      p->failed = true;
      return;
    }
  if (p->received < p->wanted && libusb_submit_transfer(t) == 0)
    p->in_flight++;
}

// Receives `total` bytes from input endpoint `endpoint` with `nblocks`
// transfers of `block_size` bytes, handling events on `ctx`, and writes
// them to `out` if it is a file descriptor; the bytes received, or -1 when
// a transfer or a write failed.
inline int64_t receive(libusb_device_handle* udh, libusb_context* ctx, int endpoint,
                       uint64_t total, int block_size, int nblocks, int out = -1)
{
  state p;
  p.wanted = total;
  p.out = out;
  std::vector<libusb_transfer*> xfers;
  std::vector<unsigned char> memory(static_cast<size_t>(block_size) * nblocks);
  for (int i = 0; i < nblocks && !p.failed; i++) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, udh, static_cast<unsigned char>(endpoint | LIBUSB_ENDPOINT_IN),
                              memory.data() + static_cast<size_t>(i) * block_size, block_size,
                              on_complete, &p, 0);
    xfers.push_back(t);
    if (libusb_submit_transfer(t) == 0)
      p.in_flight++;
    else
      p.failed = true;
  }
  while (p.received < total && !p.failed)
    libusb_handle_events(ctx);
  for (libusb_transfer* t : xfers)
    libusb_cancel_transfer(t);
  while (p.in_flight > 0)
    libusb_handle_events(ctx);
  for (libusb_transfer* t : xfers)
    libusb_free_transfer(t);
  return p.failed ? -1 : static_cast<int64_t>(p.received);
}

}  // namespace plain_loop

#endif
