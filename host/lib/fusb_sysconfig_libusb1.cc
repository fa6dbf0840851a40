#include "fusb.h"
#include "fusb_libusb1.h"

#include <cstdint>
#include <cstdio>

static const int MAX_BLOCK_SIZE = 16384;
static const int DEFAULT_BLOCK_SIZE = 4096;
static const int FUSB_BUFFER_SIZE = 1 * 1024 * 1024;
static const int PACKET_SIZE = 512;  // high-speed bulk packet
// The kernel's usbfs memory, shared by every transfer of every process
// (usbcore's usbfs_memory_mb, 16 MiB by default), charges each transfer a
// struct async and a struct urb on top of its buffer: a few hundred bytes.
static const int64_t USBFS_MEMORY = 16 << 20;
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
  char why[192];
  if (endpoint < 1 || endpoint > 15)
    snprintf(why, sizeof(why), "endpoint %d outside 1..15", endpoint);
  else if (nblocks < 1)
    snprintf(why, sizeof(why), "%d blocks, at least 1 needed", nblocks);
  else if (block_size <= 0 || block_size % PACKET_SIZE != 0 || block_size > MAX_BLOCK_SIZE)
    snprintf(why, sizeof(why), "block size %d is not a multiple of %d from %d to %d", block_size,
             PACKET_SIZE, PACKET_SIZE, MAX_BLOCK_SIZE);
  else if ((block_size + USBFS_PER_TRANSFER) * nblocks > USBFS_MEMORY)
    snprintf(why, sizeof(why),
             "%d blocks of %d bytes need %lld bytes of usbfs memory, over the %lld that the "
             "kernel has for all streams by default",
             nblocks, block_size,
             static_cast<long long>((block_size + USBFS_PER_TRANSFER) * nblocks),
             static_cast<long long>(USBFS_MEMORY));
  else
    return std::string();
  return why;
}

// `ep` as this back end's handle, or null for another back end's.
static const fusb_ephandle_libusb1* ours(const fusb_ephandle* ep)
{
  return dynamic_cast<const fusb_ephandle_libusb1*>(ep);
}

int fusb_sysconfig::stream_error(const fusb_ephandle* ep)
{
  const fusb_ephandle_libusb1* h = ours(ep);
  return h ? h->error() : 0;
}

fusb_gaps fusb_sysconfig::stream_gaps(const fusb_ephandle* ep)
{
  const fusb_ephandle_libusb1* h = ours(ep);
  return h ? h->gaps() : fusb_gaps();
}

uint64_t fusb_sysconfig::stream_bytes(const fusb_ephandle* ep)
{
  const fusb_ephandle_libusb1* h = ours(ep);
  return h ? h->moved() : 0;
}
