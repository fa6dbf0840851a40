// fusb_sysconfig for the libusb back end.  Its calls are static members so
// that callers reach the one back end without naming it (another back end
// would be another file of the same calls); those that use what only this
// back end has find its handle behind the base class by a downcast, and
// take another back end's handle as the base class allows.
#include "fusb.h"
#include "fusb_libusb1.h"
#include "fusb_limits.h"

#include <cstdint>
#include <string>

fusb_devhandle* fusb_sysconfig::make_devhandle(libusb_device_handle* udh, libusb_context* ctx)
{
  return new fusb_devhandle_libusb1(udh, ctx);
}

int fusb_sysconfig::max_block_size()
{
  return fusb_limits::MAX_BLOCK_SIZE;
}

int fusb_sysconfig::default_block_size()
{
  return fusb_limits::DEFAULT_BLOCK_SIZE;
}

int fusb_sysconfig::default_buffer_size()
{
  return fusb_limits::BUFFER_SIZE;
}

std::string fusb_sysconfig::check_stream(int endpoint, int block_size, int nblocks)
{
  return fusb_limits::check_stream(endpoint, block_size, nblocks);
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
  return fusb_limits::max_bulk_rate(speed);
}
