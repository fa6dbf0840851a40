// The module's entry in SoapySDR's registry: driver key "quarn".  While the
// module is loaded, the library's messages go to SoapySDR's log, where the
// program shows them (its log window, a SoapyRemote client).

#include "soapy_device.h"

#include <quarn/quarn_log.h>

#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Registry.hpp>

namespace {

SoapySDR::Device* make_board(const SoapySDR::Kwargs& args)
{
  return new quarn_soapy::device(args);
}

void to_soapy_log(int level, const char* message)
{
  SoapySDR::log(level == QUARN_LOG_ERROR     ? SOAPY_SDR_ERROR
                : level == QUARN_LOG_WARNING ? SOAPY_SDR_WARNING
                                             : SOAPY_SDR_NOTICE,
                message);
}

// Unloading the module gives the messages back to whoever had them.
class log_route {
public:
  log_route() : d_before(quarn_set_log_handler(&to_soapy_log)) {}
  ~log_route()
  {
    quarn_log_handler now = quarn_set_log_handler(d_before);
    if (now != &to_soapy_log)
      quarn_set_log_handler(now);  // someone took them since: theirs stays
  }

private:
  quarn_log_handler d_before;
};

const log_route s_log_route;

const SoapySDR::Registry s_quarn("quarn", &quarn_soapy::find_boards, &make_board,
                                 SOAPY_SDR_ABI_VERSION);

}  // namespace
