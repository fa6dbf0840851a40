/*
 * Keeps the device handle and stream settings for the derived back end, which checks them before
 * constructing an endpoint.
 */
#include "fusb.h"

fusb_devhandle::fusb_devhandle(libusb_device_handle* udh)
  : d_udh(udh)
{
}

// Does not close the libusb handle.
fusb_devhandle::~fusb_devhandle()
{
}

fusb_ephandle::fusb_ephandle(int endpoint, bool input_p, int block_size, int nblocks)
  : d_endpoint(endpoint),
    d_input_p(input_p),
    d_block_size(block_size),
    d_nblocks(nblocks),
    d_started(false)
{
}

fusb_ephandle::~fusb_ephandle()
{
}
