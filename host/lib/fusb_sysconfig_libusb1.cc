#include "fusb.h"
#include "fusb_libusb1.h"
#include "usbfs_memory.h"

#include <cstdint>
#include <string>

static const int MAX_BLOCK_SIZE = 16384;
static const int DEFAULT_BLOCK_SIZE = 4096;
static const int FUSB_BUFFER_SIZE = 1 * 1024 * 1024;
static const int PACKET_SIZE = 512;  // high-speed bulk packet
// The most blocks a stream may have: as many as the kernel's default usbfs
// memory admits of the smallest.  Without a limit there (0) the blocks are
// all allocated when the stream is made: 256 MiB at most.
static const int MAX_NBLOCKS = 16384;
// The kernel's usbfs memory (usbfs_memory.h) charges each transfer a struct
// async and a struct urb on top of its buffer: a few hundred bytes.
static const int64_t USBFS_PER_TRANSFER = 512;

fusb_devhandle* fusb_sysconfig::make_devhandle(libusb_device_handle* udh, libusb_context* ctx)
{
  return new fusb_devhandle_libusb1(udh, ctx);
}

int fusb_sysconfig::max_block_size()
{
  return MAX_BLOCK_SIZE;
}

int fusb_sysconfig::default_block_size()
{
  return DEFAULT_BLOCK_SIZE;
}

int fusb_sysconfig::default_buffer_size()
{
  return FUSB_BUFFER_SIZE;
}

std::string fusb_sysconfig::check_stream(int endpoint, int block_size, int nblocks)
{
  if (endpoint < 1 || endpoint > 15)
    return "endpoint " + std::to_string(endpoint) + " outside 1..15";
  if (nblocks < 1)
    return std::to_string(nblocks) + " blocks, at least 1 needed";
  if (block_size <= 0 || block_size % PACKET_SIZE != 0 || block_size > MAX_BLOCK_SIZE)
    return "block size " + std::to_string(block_size) + " is not a multiple of " +
           std::to_string(PACKET_SIZE) + " from " + std::to_string(PACKET_SIZE) + " to " +
           std::to_string(MAX_BLOCK_SIZE);
  if (nblocks > MAX_NBLOCKS)
    return std::to_string(nblocks) + " blocks, more than the " + std::to_string(MAX_NBLOCKS) +
           " that a stream may have";
  int64_t need = (block_size + USBFS_PER_TRANSFER) * nblocks;
  int64_t limit = usbfs_memory_limit();
  if (limit > 0 && need > limit)
    return std::to_string(nblocks) + " blocks of " + std::to_string(block_size) + " bytes need " +
           std::to_string(need) + " bytes of usbfs memory, over the " + std::to_string(limit) +
           " that the kernel has for all streams; " + usbfs_memory_way_out(need);
  return std::string();
}

// `ep` as this back end's handle, or null for another back end's.
static const fusb_ephandle_libusb1* ours(const fusb_ephandle* ep)
{
  return dynamic_cast<const fusb_ephandle_libusb1*>(ep);
}

static fusb_ephandle_libusb1* ours(fusb_ephandle* ep)
{
  return dynamic_cast<fusb_ephandle_libusb1*>(ep);
}

int fusb_sysconfig::stream_error(const fusb_ephandle* ep)
{
  const fusb_ephandle_libusb1* h = ours(ep);
  return h ? h->error() : 0;
}

fusb_gaps fusb_sysconfig::stream_gaps(const fusb_ephandle* ep)
{
  return stream_gap_spans(ep).starts();
}

fusb_gap_spans fusb_sysconfig::stream_gap_spans(const fusb_ephandle* ep)
{
  const fusb_ephandle_libusb1* h = ours(ep);
  return h ? h->gaps() : fusb_gap_spans();
}

uint64_t fusb_sysconfig::stream_bytes(const fusb_ephandle* ep)
{
  const fusb_ephandle_libusb1* h = ours(ep);
  return h ? h->moved() : 0;
}

int fusb_sysconfig::read_some(fusb_ephandle* ep, void* buffer, int nbytes, int timeout_ms)
{
  fusb_ephandle_libusb1* h = ours(ep);
  return h ? h->read_some(buffer, nbytes, timeout_ms) : ep->read(buffer, nbytes);
}

int fusb_sysconfig::read_in_place(fusb_ephandle* ep, const void** data, int nbytes,
                                  int timeout_ms)
{
  fusb_ephandle_libusb1* h = ours(ep);
  *data = nullptr;
  return h ? h->read_in_place(data, nbytes, timeout_ms) : -1;
}

int fusb_sysconfig::take_block(fusb_ephandle* ep, const void** data, int* index, int timeout_ms)
{
  fusb_ephandle_libusb1* h = ours(ep);
  *data = nullptr;
  *index = -1;
  return h ? h->take_block(data, index, timeout_ms) : -1;
}

void fusb_sysconfig::give_block(fusb_ephandle* ep, int index)
{
  if (fusb_ephandle_libusb1* h = ours(ep))
    h->give_block(index);
}

int fusb_sysconfig::take_free_block(fusb_ephandle* ep, void** data, int* index, int timeout_ms)
{
  fusb_ephandle_libusb1* h = ours(ep);
  *data = nullptr;
  *index = -1;
  return h ? h->take_free_block(data, index, timeout_ms) : -1;
}

bool fusb_sysconfig::send_block(fusb_ephandle* ep, int index, int nbytes)
{
  fusb_ephandle_libusb1* h = ours(ep);
  return h && h->send_block(index, nbytes);
}

void* fusb_sysconfig::block_buffer(fusb_ephandle* ep, int index)
{
  fusb_ephandle_libusb1* h = ours(ep);
  return h ? h->block_buffer(index) : nullptr;
}

int fusb_sysconfig::write_some(fusb_ephandle* ep, const void* buffer, int nbytes, int timeout_ms)
{
  fusb_ephandle_libusb1* h = ours(ep);
  return h ? h->write_some(buffer, nbytes, timeout_ms) : ep->write(buffer, nbytes);
}

bool fusb_sysconfig::wait_for_completion(fusb_ephandle* ep, int timeout_ms)
{
  if (fusb_ephandle_libusb1* h = ours(ep))
    return h->finish_output(timeout_ms);
  ep->wait_for_completion();
  return true;
}

int64_t fusb_sysconfig::max_bulk_rate(int speed)
{
  switch (speed) {
  case LIBUSB_SPEED_LOW: return 800;
  case LIBUSB_SPEED_FULL: return 19 * 64 * 1000;
  case LIBUSB_SPEED_HIGH: return 13 * 512 * 8000;
  case LIBUSB_SPEED_SUPER: return 500000000;
  default: return 1250000000;
  }
}
