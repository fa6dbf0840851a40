/**
 * @file
 * USB primitives of libquarn over libusb-1.0: context set-up, board
 * discovery, interface claim and vendor requests.
 *
 * Failures are returned (a negative libusb_error code, a null pointer) and
 * each is also printed once on standard error: "quarn: <libusb function>
 * failed: <error text>".  The caller owns the libusb context and every
 * device handle it is given.
 */
#ifndef INCLUDED_QUARN_QUARN_PRIMS_H
#define INCLUDED_QUARN_QUARN_PRIMS_H

#include <quarn/quarn_export.h>

#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

/** A constant of the USB primitives for their callers; nothing in libquarn uses it. */
static const int QUARN_HASH_SIZE = 16;

/** @name Board identity (the IDs are in quarn/quarn_ids.h) */
/** @{ */

/** True when `q` is a board. */
QUARN_API bool quarn_quarn_p(libusb_device* q);
/** True when `q` is an FX2 USB controller that has no firmware yet. */
QUARN_API bool quarn_fx2_p(libusb_device* q);

/**
 * The English text of libusb result code `usb_err`, as every failure line
 * of the library gives it ("Pipe error" for LIBUSB_ERROR_PIPE, "Unknown
 * error" for a code that is none); a constant string.
 */
QUARN_API const char* quarn_usb_error_text(int usb_err);

/** @} */
/** @name Context calls */
/** @{ */

/**
 * Creates a libusb context in *ctx (a null ctx asks for libusb's default
 * context).  On failure prints "quarn: libusb_init failed: ..." and leaves
 * *ctx as libusb left it.
 */
QUARN_API void quarn_one_time_init(libusb_context** ctx);

/**
 * Ends a context made by quarn_one_time_init(), after giving back the
 * references that discovery kept on the devices it found in it (which are
 * then no longer valid); a null `ctx` does nothing.
 */
QUARN_API void quarn_deinit(libusb_context* ctx);

/** Does nothing: every quarn_find_device() call takes a fresh device list. */
QUARN_API void quarn_rescan();

/** @} */
/** @name Discovery, claim, vendor requests */
/** @{ */

/**
 * The `nth` board on the bus (counting from 0 in libusb's list order),
 * where FX2 controllers without firmware count as boards too when
 * `fx2_ok_p` is true.  Null when there is none; prints a line only when the
 * bus cannot be enumerated.  The returned device stays valid until
 * quarn_deinit(ctx); the caller takes and releases no reference.  `ctx`
 * must not be null (an assertion).
 */
QUARN_API libusb_device* quarn_find_device(int nth, bool fx2_ok_p, libusb_context* ctx);

/**
 * The board whose serial number string is `serial`, among the devices that
 * quarn_find_device() counts (FX2 controllers too when `fx2_ok_p`).  Each
 * candidate is opened briefly to read its serial; one that cannot be opened
 * does not match, nor does one without a serial string (so "" matches
 * nothing).  Null when none matches; prints a line only when the bus
 * cannot be enumerated.  The returned device stays valid until
 * quarn_deinit(ctx).  `serial` and `ctx` must not be null (assertions).
 */
QUARN_API libusb_device* quarn_find_device_by_serial(const char* serial, bool fx2_ok_p,
                                                     libusb_context* ctx);

/** One board, or FX2 controller without firmware, as quarn_list_boards() finds it. */
struct quarn_board_info {
  int index;           ///< quarn_find_device()'s `nth` for it (`fx2_ok_p` false); -1 for an FX2
  int index_with_fx2;  ///< its `nth` when FX2 controllers count too
  bool fx2;            ///< an FX2 controller without firmware
  uint8_t bus;         ///< bus number
  uint8_t address;     ///< device address on the bus
  std::string port_path;  ///< bus and port numbers, as in sysfs: "1-4.2"
  uint16_t vendor_id;     ///< USB vendor ID
  uint16_t product_id;    ///< USB product ID
  int speed;              ///< enum libusb_speed
  int open_error;         ///< 0, or libusb's error on opening it; the strings are then empty
  std::string manufacturer;  ///< manufacturer string; empty when the device has none
  std::string product;       ///< product string; empty when the device has none
  std::string serial;        ///< serial number string; empty when the device has none
};

/**
 * Every board and every FX2 controller without firmware on the bus, in the
 * order quarn_find_device() counts them, into *boards.  Each is opened
 * briefly to read its strings.  Returns the number found, or a negative
 * libusb_error code (with a line on standard error) when the bus cannot be
 * enumerated.  `ctx` must not be null (an assertion).
 */
QUARN_API int quarn_list_boards(libusb_context* ctx, std::vector<quarn_board_info>* boards);

/**
 * `text` made safe for a terminal: printable ASCII stays as it is, a
 * backslash becomes `\\`, and every other byte (control characters such as
 * ESC, CR, LF and NUL, and bytes above 0x7e) becomes `\xHH`.  The strings a
 * device sends are outside input (any device can claim a board's ID), so
 * every message that shows one passes it through this first.
 */
QUARN_API std::string quarn_printable(const std::string& text);

/**
 * What to do about a board that this user may not open
 * (LIBUSB_ERROR_ACCESS), a line each, for messages: whether the udev rules
 * that give access are installed, and whom they give it to.
 */
QUARN_API std::vector<std::string> quarn_access_hint();

/**
 * The serials of the boards among `boards` (FX2 controllers left out), for
 * a message about a serial that is not there: "QE0000, QE0001", each
 * through quarn_printable(); a board without one, or that cannot be opened
 * to read it, is "(port 1-2: none)" or "(port 1-2: cannot be opened to read
 * it)".  Empty when there is no board.
 */
QUARN_API std::string quarn_serials_present(const std::vector<quarn_board_info>& boards);

/** libusb's speed code (enum libusb_speed) as text: "high speed (480 Mb/s)". */
QUARN_API const char* quarn_speed_text(int libusb_speed);

/** Its USB ID as lsusb shows it: "fffe:0002". */
inline std::string quarn_usb_id(const quarn_board_info& b)
{
  char id[16];
  snprintf(id, sizeof(id), "%04x:%04x", b.vendor_id, b.product_id);
  return id;
}

/**
 * Its name for people: the product string through quarn_printable(), or
 * "quarn board" when it has none.
 */
inline std::string quarn_board_name(const quarn_board_info& b)
{
  return b.product.empty() ? "quarn board" : quarn_printable(b.product);
}

/**
 * Opens `dev`, claims `interface` and selects its alternate setting
 * `altinterface`.  Null on failure, with everything undone: a failed open
 * prints nothing, a failed claim or alternate setting prints two lines.
 * The caller owns the handle and ends it with quarn_close_interface().
 */
QUARN_API libusb_device_handle* quarn_open_interface(libusb_device* dev, int interface,
                                                     int altinterface);

/**
 * quarn_open_interface() with libusb's result: 0 with the handle in
 * *handle, or the negative libusb_error code of the step that failed
 * (*handle null), with the same lines printed.
 */
QUARN_API int quarn_try_open_interface(libusb_device* dev, int interface, int altinterface,
                                       libusb_device_handle** handle);

/** Closes `udh` without releasing the interface.  Returns false, always. */
QUARN_API bool quarn_close_interface(libusb_device_handle* udh);

/**
 * Vendor request `request` to the device: bit 7 of the request chooses the
 * direction (set: IN into `bytes`, clear: OUT from `bytes`).  The request
 * goes out as 8 bits, `value`, `index` and `len` as 16 bits; timeout
 * 1000 ms.  Returns the bytes moved or a negative libusb_error code; a
 * stall returns LIBUSB_ERROR_PIPE silently, other failures print two
 * lines.
 */
QUARN_API int write_cmd(libusb_device_handle* udh, int request, int value, int index,
                        unsigned char* bytes, int len);

/**
 * The most bytes one vendor request can carry on Linux: usbfs refuses a
 * control transfer longer than a page, and libusb then returns
 * LIBUSB_ERROR_INVALID_PARAM.
 */
constexpr int QUARN_MAX_REQUEST_LENGTH = 4096;

/** @} */
/** @name Single libusb calls, for the library's other modules and board drivers */
/** @{ */

/** libusb_get_device(udh), unchanged. */
QUARN_API libusb_device* _get_usb_device(libusb_device_handle* udh);

/**
 * The device descriptor of `q`; all zero (and a line printed) when it
 * cannot be read.
 */
QUARN_API libusb_device_descriptor _get_usb_device_descriptor(libusb_device* q);

/**
 * ASCII string descriptor `index` (low 8 bits) into `data`; bytes or a
 * negative libusb_error code (with a line printed).
 */
QUARN_API int _get_usb_string_descriptor(libusb_device_handle* udh, int index,
                                         unsigned char* data, int length);

/**
 * A control transfer with bmRequestType and bRequest narrowed to 8 bits and
 * value, index and length to 16; bytes moved or a negative libusb_error
 * code (with a line printed).
 */
QUARN_API int _usb_control_transfer(libusb_device_handle* udh, int request_type, int request,
                                    int value, int index, unsigned char* data, int length,
                                    unsigned int timeout);

/** @} */

#endif
