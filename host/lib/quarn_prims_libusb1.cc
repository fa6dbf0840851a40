// libusb-1.0 back end of the USB primitives.  Everything it works on is
// passed in by the caller; the one thing it keeps is a reference on each
// device that discovery returns, until that device's context ends
// (kept_devices).

#include <quarn/quarn_prims.h>

#include "kept_devices.h"
#include "quarn_log.h"
#include "quarn_usb_error.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    report_usb_failure("libusb_get_device_descriptor", ret);
  return desc;
}

int _get_usb_string_descriptor(libusb_device_handle* udh, int index,
                               unsigned char* data, int length)
{
  int ret = libusb_get_string_descriptor_ascii(udh, static_cast<uint8_t>(index), data, length);
  if (ret < 0)
    report_usb_failure("libusb_get_string_descriptor_ascii", ret);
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
    report_usb_failure("libusb_control_transfer", ret);
  return ret;
}

const char* quarn_usb_error_text(int usb_err)
{
  return _get_usb_error_str(usb_err);
}

std::string quarn_printable(const std::string& text)
{
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---- context calls ----

void quarn_one_time_init(libusb_context** ctx)
{
  int ret = libusb_init(ctx);
  if (ret < 0)
    report_usb_failure("libusb_init", ret);
}

void quarn_deinit(libusb_context* ctx)
{
  if (ctx == nullptr)
    return;
  release_kept_devices(ctx);
  libusb_exit(ctx);
}

void quarn_rescan()
{
}

// ---- discovery, claim, vendor requests ----

namespace {

// ASCII string descriptor `index` of an open device, empty when there is
// none: a missing string is no failure here.
std::string read_string(libusb_device_handle* udh, uint8_t index)
{
  unsigned char text[256];
  int n = index ? libusb_get_string_descriptor_ascii(udh, index, text, sizeof(text)) : 0;
  return n > 0 ? std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n)) : std::string();
}

// Opens `dev` to read the strings its descriptor `desc` names; libusb's
// error when it cannot be opened.
int read_strings(libusb_device* dev, const libusb_device_descriptor& desc,
                 quarn_board_info* info)
{
  libusb_device_handle* udh;
  int ret = libusb_open(dev, &udh);
  if (ret < 0)
    return ret;
  info->manufacturer = read_string(udh, desc.iManufacturer);
  info->product = read_string(udh, desc.iProduct);
  info->serial = read_string(udh, desc.iSerialNumber);
  libusb_close(udh);
  return 0;
}

std::string port_path(libusb_device* dev)
{
  uint8_t ports[8];
  int n = libusb_get_port_numbers(dev, ports, sizeof(ports));
  std::string path = std::to_string(libusb_get_bus_number(dev));
  for (int i = 0; i < n; i++)
    path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  return path;
}

// Calls `found(dev, info)` for every board, and every FX2 controller when
// `fx2_ok_p`, in list order, with the indexes filled in, until it returns
// true.  That device is returned with a reference of its own, kept until
// quarn_deinit ends the context, so the list and its references can go;
// null when `found` never returned true, or when the bus cannot be
// enumerated (*err is then libusb's error).
template <typename Found>
libusb_device* scan_boards(libusb_context* ctx, bool fx2_ok_p, Found found, int* err)
{
  libusb_device** list;
  ssize_t cnt = libusb_get_device_list(ctx, &list);
  *err = 0;
  if (cnt < 0) {
    report_usb_failure("libusb_get_device_list", static_cast<int>(cnt));
    *err = static_cast<int>(cnt);
    return nullptr;
  }
  libusb_device* result = nullptr;
  int boards = 0, with_fx2 = 0;
  for (ssize_t i = 0; i < cnt && !result; i++) {
    libusb_device* q = list[i];
    quarn_board_info info{};
    info.fx2 = !quarn_quarn_p(q);
    if (info.fx2 && !(fx2_ok_p && quarn_fx2_p(q)))
      continue;
    info.index = info.fx2 ? -1 : boards++;
    info.index_with_fx2 = with_fx2++;
    if (found(q, &info)) {
      keep_device(ctx, q);
      result = q;
    }
  }
  libusb_free_device_list(list, 1);
  return result;
}

}  // namespace

libusb_device* quarn_find_device(int nth, bool fx2_ok_p, libusb_context* ctx)
{
  // NULL, not nullptr: the assertion's text is what callers see when it fails.
  assert(ctx != NULL);
  int err;
  return scan_boards(ctx, fx2_ok_p, [nth, fx2_ok_p](libusb_device*, quarn_board_info* info) {
    return (fx2_ok_p ? info->index_with_fx2 : info->index) == nth;
  }, &err);
}

libusb_device* quarn_find_device_by_serial(const char* serial, bool fx2_ok_p,
                                           libusb_context* ctx)
{
  assert(serial != NULL);
  assert(ctx != NULL);
  int err;
  // A board without a serial string has no serial, not an empty one.
  return scan_boards(ctx, fx2_ok_p, [serial](libusb_device* dev, quarn_board_info* info) {
    return *serial && read_strings(dev, _get_usb_device_descriptor(dev), info) == 0 &&
           info->serial == serial;
  }, &err);
}

int quarn_list_boards(libusb_context* ctx, std::vector<quarn_board_info>* boards)
{
  assert(ctx != NULL);
  boards->clear();
  int err;
  scan_boards(ctx, true, [boards](libusb_device* dev, quarn_board_info* info) {
    libusb_device_descriptor desc = _get_usb_device_descriptor(dev);
    info->bus = libusb_get_bus_number(dev);
    info->address = libusb_get_device_address(dev);
    info->port_path = port_path(dev);
    info->vendor_id = desc.idVendor;
    info->product_id = desc.idProduct;
    info->speed = libusb_get_device_speed(dev);
    info->open_error = read_strings(dev, desc, info);
    boards->push_back(*info);
    return false;
  }, &err);
  return err < 0 ? err : static_cast<int>(boards->size());
}

int quarn_try_open_interface(libusb_device* dev, int interface, int altinterface,
                             libusb_device_handle** handle)
{
  // The lines name the call that callers know, whichever they made.
  static const char* const OPEN = "quarn_open_interface";
  *handle = nullptr;
  libusb_device_handle* udh;
  int ret = libusb_open(dev, &udh);
  if (ret < 0)
    return ret;

  if (_get_usb_device(udh) != dev) {
    quarn_log(QUARN_LOG_ERROR, "%s:%d: internal error!", "quarn_prims_libusb1", __LINE__);
    abort();
  }

  ret = libusb_claim_interface(udh, interface);
  if (ret < 0) {
    quarn_log(QUARN_LOG_ERROR, "%s:usb_claim_interface: failed interface %d", OPEN, interface);
    quarn_log(QUARN_LOG_ERROR, "%s", _get_usb_error_str(ret));
    libusb_close(udh);
    return ret;
  }

  ret = libusb_set_interface_alt_setting(udh, interface, altinterface);
  if (ret < 0) {
    quarn_log(QUARN_LOG_ERROR, "%s:usb_set_alt_interface: failed", OPEN);
    quarn_log(QUARN_LOG_ERROR, "%s", _get_usb_error_str(ret));
    libusb_release_interface(udh, interface);
    libusb_close(udh);
    return ret;
  }
  *handle = udh;
  return 0;
}

libusb_device_handle* quarn_open_interface(libusb_device* dev, int interface, int altinterface)
{
  libusb_device_handle* udh;
  quarn_try_open_interface(dev, interface, altinterface, &udh);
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
    report_usb_failure("libusb_control_transfer", ret);
    quarn_log(QUARN_LOG_ERROR, "quarn: write_cmd failed");
  }
  return ret;
}
