// The devices that discovery hands out, each kept referenced until the
// context it was found in ends.
#ifndef INCLUDED_KEPT_DEVICES_H
#define INCLUDED_KEPT_DEVICES_H

#include <libusb.h>

// Takes a reference on `dev` for `ctx`, unless one is kept already.
void keep_device(libusb_context* ctx, libusb_device* dev);

// Gives back every reference kept for `ctx`; called as the context ends.
void release_kept_devices(libusb_context* ctx);

#endif
