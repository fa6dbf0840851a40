// Uses a little of every public header of an installed libquarn.
#include <quarn/db_dorr_rx_mimo.h>
#include <quarn/fusb.h>
#include <quarn/quarn_basic.h>
#include <quarn/quarn_dbid.h>
#include <quarn/quarn_ids.h>
#include <quarn/quarn_prims.h>
#include <quarn/quarn_slots.h>
#ifdef WITH_TIME_STUFF
#include <quarn/time_stuff.h>
#endif

#include <cstdio>

// Touches each header's functions once and prints one line whose last word is "ok" only if no
// board was found and the time is positive; the exit status is 0 either way.
int main()
{
  libusb_context* ctx = nullptr;
  quarn_one_time_init(&ctx);
  bool found = ctx && quarn_find_device(0, false, ctx) != nullptr;
  quarn_deinit(ctx);

  quarn_basic_sptr board(new quarn_basic());
  int divisor;
  {
    // The divisor is copied out before this scope ends, because the driver's destructor switches
    // the clock off.
    db_dorr_rx_mimo db(board, SLOT_RX_A, 44e6, 5.75e6);
    divisor = board->refclk(SLOT_RX_A).divisor;
  }
  double t = 1;
#ifdef WITH_TIME_STUFF
  t = get_elapsed_time();
#endif
  printf("%s %d %d %04x %s\n", quarn_dbid_to_string(0x43).c_str(),
         fusb_sysconfig::default_block_size(), divisor, QUARN_VENDOR_ID,
         t > 0 && !found ? "ok" : "wrong");
  return 0;
}
