// The SoapySDR module's C++ tests' fixture: an emulated board, and the
// module's device made on it, unmade with the test.
#ifndef INCLUDED_QUARN_SOAPY_BOARD_FIXTURE_H
#define INCLUDED_QUARN_SOAPY_BOARD_FIXTURE_H

#include "usb_emu.h"

#include <quarn/quarn_ids.h>

#include <SoapySDR/Device.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class SoapyBoard : public ::testing::Test {
protected:
  // The board, streaming 32-bit sequence numbers, for the test to script
  // before make_device().
  quarn_test::emulated_device& add_board()
  {
    d_board = &d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
    d_board->set_stream(quarn_test::stream_kind::sequence32);
    return *d_board;
  }

  // The module's device on it, from this build's module.
  void make_device(const std::string& args)
  {
    // Read when SoapySDR first loads its modules.
    setenv("SOAPY_SDR_PLUGIN_PATH", QUARN_SOAPY_MODULE_DIR, 1);
    d_dev = SoapySDR::Device::make(args);
    ASSERT_NE(d_dev, nullptr);
  }

  void TearDown() override
  {
    if (d_dev)
      SoapySDR::Device::unmake(d_dev);
  }

  quarn_test::emulated_bus d_bus;
  quarn_test::emulated_device* d_board = nullptr;
  SoapySDR::Device* d_dev = nullptr;
};

#endif
