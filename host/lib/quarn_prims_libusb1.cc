// libusb-1.0 back end of the USB primitives.  Keeps no state: everything
// it works on is passed in by the caller.

#include <quarn/quarn_prims.h>

#include "keep_for_good.h"
#include "quarn_usb_error.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const unsigned int VENDOR_REQUEST_TIMEOUT = 1000;  // ms
const uint8_t VRT_VENDOR_IN = 0xC0;
const uint8_t VRT_VENDOR_OUT = 0x40;

}  // namespace

// ---- single libusb calls ----

libusb_device* _get_usb_device(libusb_device_handle* udh)
{
  return libusb_get_device(udh);
}

libusb_device_descriptor _get_usb_device_descriptor(libusb_device* q)
{
  // Cleared, so a failed read yields zeros rather than stack contents.
  libusb_device_descriptor desc;
  memset(&desc, 0, sizeof(desc));
  int ret = libusb_get_device_descriptor(q, &desc);
  if (ret < 0)
    _report_usb_failure("libusb_get_device_descriptor", ret);
  return desc;
}

int _get_usb_string_descriptor(libusb_device_handle* udh, int index,
                               unsigned char* data, int length)
{
  int ret = libusb_get_string_descriptor_ascii(udh, static_cast<uint8_t>(index), data, length);
  if (ret < 0)
    _report_usb_failure("libusb_get_string_descriptor_ascii", ret);
  return ret;
}

int _usb_control_transfer(libusb_device_handle* udh, int request_type, int request,
                          int value, int index, unsigned char* data, int length,
                          unsigned int timeout)
{
  int ret = libusb_control_transfer(udh, static_cast<uint8_t>(request_type),
                                    static_cast<uint8_t>(request), static_cast<uint16_t>(value),
                                    static_cast<uint16_t>(index), data,
                                    static_cast<uint16_t>(length), timeout);
  if (ret < 0)
    _report_usb_failure("libusb_control_transfer", ret);
  return ret;
}

// ---- context calls ----

void quarn_one_time_init(libusb_context** ctx)
{
  int ret = libusb_init(ctx);
  if (ret < 0)
    _report_usb_failure("libusb_init", ret);
}

void quarn_deinit(libusb_context* ctx)
{
  if (ctx != NULL)
    libusb_exit(ctx);
}

void quarn_rescan()
{
}

// ---- discovery, claim, vendor requests ----

libusb_device* quarn_find_device(int nth, bool fx2_ok_p, libusb_context* ctx)
{
  assert(ctx != NULL);

  libusb_device** list;
  ssize_t cnt = libusb_get_device_list(ctx, &list);
  if (cnt < 0) {
    _report_usb_failure("libusb_get_device_list", static_cast<int>(cnt));
    return NULL;
  }

  int n_found = 0;
  for (ssize_t i = 0; i < cnt; i++) {
    libusb_device* q = list[i];
    if (!quarn_quarn_p(q) && !(fx2_ok_p && quarn_fx2_p(q)))
      continue;
    if (n_found == nth) {
      // Our own reference keeps the device valid for the caller, so the
      // list and its references on every other device can go.
      libusb_ref_device(q);
      keep_for_good(q);
      libusb_free_device_list(list, 1);
      return q;
    }
    n_found++;
  }
  libusb_free_device_list(list, 1);
  return NULL;
}

libusb_device_handle* quarn_open_interface(libusb_device* dev, int interface, int altinterface)
{
  libusb_device_handle* udh;
  if (libusb_open(dev, &udh) < 0)
    return NULL;

  if (_get_usb_device(udh) != dev) {
    fprintf(stderr, "%s:%d: internal error!\n", "quarn_prims_libusb1", __LINE__);
    abort();
  }

  int ret = libusb_claim_interface(udh, interface);
  if (ret < 0) {
    fprintf(stderr, "%s:usb_claim_interface: failed interface %d\n", __FUNCTION__, interface);
    fprintf(stderr, "%s\n", _get_usb_error_str(ret));
    libusb_close(udh);
    return NULL;
  }

  ret = libusb_set_interface_alt_setting(udh, interface, altinterface);
  if (ret < 0) {
    fprintf(stderr, "%s:usb_set_alt_interface: failed\n", __FUNCTION__);
    fprintf(stderr, "%s\n", _get_usb_error_str(ret));
    libusb_release_interface(udh, interface);
    libusb_close(udh);
    return NULL;
  }
  return udh;
}

bool quarn_close_interface(libusb_device_handle* udh)
{
  libusb_close(udh);
  return false;
}

int write_cmd(libusb_device_handle* udh, int request, int value, int index,
              unsigned char* bytes, int len)
{
  uint8_t requesttype = (request & 0x80) ? VRT_VENDOR_IN : VRT_VENDOR_OUT;
  int ret = libusb_control_transfer(udh, requesttype, static_cast<uint8_t>(request),
                                    static_cast<uint16_t>(value), static_cast<uint16_t>(index),
                                    bytes, static_cast<uint16_t>(len), VENDOR_REQUEST_TIMEOUT);
  if (ret < 0) {
    // A stall is how the board refuses a request; the caller decides.
    if (ret == LIBUSB_ERROR_PIPE)
      return ret;
    _report_usb_failure("libusb_control_transfer", ret);
    fprintf(stderr, "quarn: write_cmd failed\n");
  }
  return ret;
}
