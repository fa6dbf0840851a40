#include "fusb.h"
#include "fusb_libusb1.h"

static const int MAX_BLOCK_SIZE = 16384;
static const int DEFAULT_BLOCK_SIZE = 4096;
static const int FUSB_BUFFER_SIZE = 1 * 1024 * 1024;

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
