#include <quarn/db_base.h>
#include <quarn/quarn_basic.h>

db_base::db_base(quarn_basic_sptr quarn, int which)
  : d_quarn(quarn), d_which(which), d_refclk_on(false), d_is_shutdown(false)
{
}

db_base::~db_base()
{
  // A destructor must not throw: a board whose clock switch fails while the
  // driver goes away keeps whatever state it has.
  try {
    shutdown();
  }
  catch (...) {
  }
}

double db_base::_refclk_freq()
{
  return d_quarn->master_clock_freq() / _refclk_divisor();
}

int db_base::_refclk_divisor()
{
  return 1;
}

void db_base::shutdown()
{
  if (d_is_shutdown)
    return;
  d_is_shutdown = true;
  if (d_refclk_on)
    _enable_refclk(false);
}

bool db_base::i_and_q_swapped()
{
  return false;
}

bool db_base::set_enable(bool)
{
  return false;
}

bool db_base::set_auto_tr(bool)
{
  return false;
}

bool db_base::select_rx_antenna(int which_antenna)
{
  return which_antenna == 0;
}

bool db_base::select_rx_antenna(const std::string& which_antenna)
{
  return which_antenna == "RX";
}

bool db_base::set_bw(float)
{
  return false;
}

void db_base::_enable_refclk(bool enable)
{
  // A virtual call: a derived driver's divisor is used even from its
  // constructor, once its base parts are built.
  int divisor = _refclk_divisor();
  if (d_quarn->set_refclk(d_which, enable, divisor))
    d_refclk_on = enable;
}
