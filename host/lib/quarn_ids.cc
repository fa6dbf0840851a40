// Board identity: which devices on the bus quarn_find_device counts.

#include <quarn/quarn_ids.h>
#include <quarn/quarn_prims.h>

bool quarn_quarn_p(libusb_device* q)
{
  libusb_device_descriptor desc = _get_usb_device_descriptor(q);
  return desc.idVendor == QUARN_VENDOR_ID && desc.idProduct == QUARN_PRODUCT_ID;
}

bool quarn_fx2_p(libusb_device* q)
{
  libusb_device_descriptor desc = _get_usb_device_descriptor(q);
  return desc.idVendor == FX2_VENDOR_ID && desc.idProduct == FX2_PRODUCT_ID;
}
