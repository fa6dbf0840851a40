#include <quarn/db_dorr_rx_mimo.h>

db_dorr_rx_mimo::db_dorr_rx_mimo(quarn_basic_sptr quarn, int which,
                                 double first_IF, double second_IF)
  : db_dorr_rx(quarn, which, first_IF, second_IF)
{
  // Here the object is already a db_dorr_rx_mimo, so the base asks the
  // board for this class's divisor.
  _enable_refclk(true);
}

int db_dorr_rx_mimo::_refclk_divisor()
{
  return 16;
}
