// English text of a libusb result code, and the failure line built on it.
// One table for every module that reports libusb failures; internal
// linkage in each of them.
#ifndef INCLUDED_QUARN_USB_ERROR_H
#define INCLUDED_QUARN_USB_ERROR_H

#include <libusb.h>

#include "quarn_log.h"

static inline const char* _get_usb_error_str(int usb_err)
{
  switch (usb_err) {
  case LIBUSB_SUCCESS:
    return "Success (no error)";
  case LIBUSB_ERROR_IO:
    return "Input/output error";
  case LIBUSB_ERROR_INVALID_PARAM:
    return "Invalid parameter";
  case LIBUSB_ERROR_ACCESS:
    return "Access denied (insufficient permissions)";
  case LIBUSB_ERROR_NO_DEVICE:
    return "No such device (it may have been disconnected)";
  case LIBUSB_ERROR_NOT_FOUND:
    return "Entity not found";
  case LIBUSB_ERROR_BUSY:
    return "Resource busy";
  case LIBUSB_ERROR_TIMEOUT:
    return "Operation timed out";
  case LIBUSB_ERROR_OVERFLOW:
    return "Overflow";
  case LIBUSB_ERROR_PIPE:
    return "Pipe error";
  case LIBUSB_ERROR_INTERRUPTED:
    return "System call interrupted (perhaps due to signal)";
  case LIBUSB_ERROR_NO_MEM:
    return "Insufficient memory";
  case LIBUSB_ERROR_NOT_SUPPORTED:
    return "Operation not supported or unimplemented on this platform";
  default:
    return "Unknown error";
  }
}

// The line every failed libusb call prints:
// "quarn: <function> failed: <error text>".
static inline void report_usb_failure(const char* function, int usb_err)
{
  quarn_log(QUARN_LOG_ERROR, "quarn: %s failed: %s", function, _get_usb_error_str(usb_err));
}

#endif
