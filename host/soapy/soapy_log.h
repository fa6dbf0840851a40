// The library's messages in SoapySDR's log, where the program shows them
// (its log window, a SoapyRemote client).
#ifndef INCLUDED_QUARN_SOAPY_LOG_H
#define INCLUDED_QUARN_SOAPY_LOG_H

#include <quarn/quarn_log.h>

namespace quarn_soapy {

// For the length of a call of the module: what the library says on this
// thread goes to SoapySDR's log, whoever has the process's handler (the
// Python module, in a Python program that uses both).
class log_scope {
public:
  log_scope();
  ~log_scope();
  log_scope(const log_scope&) = delete;
  log_scope& operator=(const log_scope&) = delete;

private:
  quarn_log_handler d_before;
};

// Asks the library for its debug messages when SoapySDR's own level, from
// SOAPY_SDR_LOG_LEVEL, shows debug ones and QUARN_LOG says nothing.
void debug_as_soapy_does();

}  // namespace quarn_soapy

#endif
