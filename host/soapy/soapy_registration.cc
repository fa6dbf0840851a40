// The module's entry in SoapySDR's registry: driver key "quarn".

#include "soapy_device.h"

#include <SoapySDR/Registry.hpp>

namespace {

SoapySDR::Device* make_board(const SoapySDR::Kwargs& args)
{
  return new quarn_soapy::device(args);
}

const SoapySDR::Registry s_quarn("quarn", &quarn_soapy::find_boards, &make_board,
                                 SOAPY_SDR_ABI_VERSION);

}  // namespace
