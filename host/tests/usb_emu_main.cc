// main() of test programs that need the emulated USB bus.
#include "usb_emu.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  quarn_test::run_under_umockdev(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
