// The module's entry in SoapySDR's registry: driver key "quarn".

#include "soapy_device.h"
#include "soapy_log.h"

#include <SoapySDR/Registry.hpp>

namespace {

SoapySDR::Device* make_board(const SoapySDR::Kwargs& args)
{
  return new quarn_soapy::device(args);
}

// The library's messages of the module's calls go to SoapySDR's log
// (log_scope); its debug ones when SoapySDR shows its own.
[[maybe_unused]] const bool s_debug = (quarn_soapy::debug_as_soapy_does(), true);

const SoapySDR::Registry s_quarn("quarn", &quarn_soapy::find_boards, &make_board,
                                 SOAPY_SDR_ABI_VERSION);

}  // namespace
