/**
 * @file
 * A board's life in one object: its libusb context, its open handle with
 * the interface claimed, and its fast-USB device handle, each ended in
 * turn (the device handle, the board's handle, the context) however far
 * the opening went.  Inline, so that it adds nothing to the library's ABI.
 */
#ifndef INCLUDED_QUARN_BOARD_H
#define INCLUDED_QUARN_BOARD_H

#include <quarn/fusb.h>
#include <quarn/quarn_prims.h>

#include <libusb.h>

#include <memory>
#include <utility>

/**
 * Owns a context, and once open() has worked a board on it.  The streams
 * (fusb_ephandle) made on fusb() belong to the caller and must be gone
 * before close() or the destructor.  Not copyable; movable.
 */
class quarn_board {
public:
  /** Nothing yet; start() makes the context. */
  quarn_board() = default;
  /** Takes over `ctx`, a context from quarn_one_time_init() (or null). */
  explicit quarn_board(libusb_context* ctx) : d_ctx(ctx) {}
  /** Ends everything it owns, as close() does. */
  ~quarn_board() { close(); }

  quarn_board(const quarn_board&) = delete;
  quarn_board& operator=(const quarn_board&) = delete;
  /** Takes over what `o` owns; `o` is left with nothing. */
  quarn_board(quarn_board&& o) noexcept { *this = std::move(o); }
  /** Closes what this owns, then takes over what `o` owns. */
  quarn_board& operator=(quarn_board&& o) noexcept
  {
    if (this != &o) {
      close();
      d_ctx = std::exchange(o.d_ctx, nullptr);
      d_udh = std::exchange(o.d_udh, nullptr);
      d_dev = std::move(o.d_dev);
    }
    return *this;
  }

  /** Makes the context unless there is one; false when libusb cannot start. */
  bool start()
  {
    if (!d_ctx)
      quarn_one_time_init(&d_ctx);
    return d_ctx != nullptr;
  }

  /**
   * Opens `dev`, a device of context(), as quarn_try_open_interface()
   * does, and makes the fast-USB device handle on it: 0, or libusb's error
   * with nothing open.  The board opened before, if any, is closed first.
   */
  int open(libusb_device* dev, int interface, int altinterface)
  {
    close_board();
    int err = quarn_try_open_interface(dev, interface, altinterface, &d_udh);
    if (err == 0)
      d_dev.reset(fusb_sysconfig::make_devhandle(d_udh, d_ctx));
    return err;
  }

  /** The context; null until start(), or when libusb could not start. */
  libusb_context* context() const { return d_ctx; }
  /** The board's handle; null until open() has worked. */
  libusb_device_handle* handle() const { return d_udh; }
  /** The fast-USB device handle; null until open() has worked. */
  fusb_devhandle* fusb() const { return d_dev.get(); }

  /** Ends the board, if open, and then the context. */
  void close()
  {
    close_board();
    if (d_ctx)
      quarn_deinit(d_ctx);
    d_ctx = nullptr;
  }

  /** Ends the device handle and the board's handle; the context stays. */
  void close_board()
  {
    d_dev.reset();
    if (d_udh)
      quarn_close_interface(d_udh);
    d_udh = nullptr;
  }

private:
  libusb_context* d_ctx = nullptr;
  libusb_device_handle* d_udh = nullptr;
  std::unique_ptr<fusb_devhandle> d_dev;
};

#endif
