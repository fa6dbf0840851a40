// A board as a SoapySDR device: one receive channel (endpoint 6) and one
// transmit channel (endpoint 2), full duplex, with the counts and places
// of their overruns and underruns as channel sensors.
#ifndef INCLUDED_QUARN_SOAPY_DEVICE_H
#define INCLUDED_QUARN_SOAPY_DEVICE_H

#include "soapy_stream.h"

#include <quarn/fusb.h>
#include <quarn/quarn_board.h>
#include <quarn/quarn_prims.h>

#include <SoapySDR/Device.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace quarn_soapy {

// The boards on the bus, as SoapySDR's find lists them: FX2 controllers
// without firmware are left out; `serial` and `index` in `args` filter.
SoapySDR::KwargsList find_boards(const SoapySDR::Kwargs& args);

class device : public SoapySDR::Device {
public:
  // Opens the board that `args` names (serial, else index, else the first)
  // and claims its interface.  Throws std::runtime_error with the
  // library's message, everything undone.
  explicit device(const SoapySDR::Kwargs& args);
  ~device() override;

  std::string getDriverKey() const override;
  std::string getHardwareKey() const override;
  SoapySDR::Kwargs getHardwareInfo() const override;
  size_t getNumChannels(const int direction) const override;
  bool getFullDuplex(const int direction, const size_t channel) const override;

  std::vector<std::string> getStreamFormats(const int direction, const size_t channel) const override;
  std::string getNativeStreamFormat(const int direction, const size_t channel,
                                    double& full_scale) const override;
  SoapySDR::ArgInfoList getStreamArgsInfo(const int direction, const size_t channel) const override;
  SoapySDR::Stream* setupStream(const int direction, const std::string& format,
                                const std::vector<size_t>& channels,
                                const SoapySDR::Kwargs& args) override;
  void closeStream(SoapySDR::Stream* s) override;
  size_t getStreamMTU(SoapySDR::Stream* s) const override;
  int activateStream(SoapySDR::Stream* s, const int flags, const long long time_ns,
                     const size_t num_elems) override;
  int deactivateStream(SoapySDR::Stream* s, const int flags, const long long time_ns) override;
  int readStream(SoapySDR::Stream* s, void* const* buffs, const size_t num_elems, int& flags,
                 long long& time_ns, const long timeout_us) override;
  int writeStream(SoapySDR::Stream* s, const void* const* buffs, const size_t num_elems,
                  int& flags, const long long time_ns, const long timeout_us) override;
  int readStreamStatus(SoapySDR::Stream* s, size_t& chan_mask, int& flags, long long& time_ns,
                       const long timeout_us) override;

  // The stream's own blocks, in CS16 (none for a converted format).
  size_t getNumDirectAccessBuffers(SoapySDR::Stream* s) override;
  int getDirectAccessBufferAddrs(SoapySDR::Stream* s, const size_t handle, void** buffs) override;
  int acquireReadBuffer(SoapySDR::Stream* s, size_t& handle, const void** buffs, int& flags,
                        long long& time_ns, const long timeout_us) override;
  void releaseReadBuffer(SoapySDR::Stream* s, const size_t handle) override;
  int acquireWriteBuffer(SoapySDR::Stream* s, size_t& handle, void** buffs,
                         const long timeout_us) override;
  void releaseWriteBuffer(SoapySDR::Stream* s, const size_t handle, const size_t num_elems,
                          int& flags, const long long time_ns) override;

  void setSampleRate(const int direction, const size_t channel, const double rate) override;
  double getSampleRate(const int direction, const size_t channel) const override;
  std::vector<double> listSampleRates(const int direction, const size_t channel) const override;
  SoapySDR::RangeList getSampleRateRange(const int direction, const size_t channel) const override;

  // One gain element each way, FIXED, of 0 dB: the board's gain is its
  // control layer's.  gr-osmosdr takes the first and the last of the list
  // without asking whether there are any (gnss-sdr ended there).
  std::vector<std::string> listGains(const int direction, const size_t channel) const override;
  SoapySDR::Range getGainRange(const int direction, const size_t channel,
                               const std::string& name) const override;
  void setGain(const int direction, const size_t channel, const std::string& name,
               const double value) override;
  double getGain(const int direction, const size_t channel, const std::string& name) const override;

  // `rate`: the board's rate as its control layer sets it, which find
  // passes on from the device arguments; 0 when not stated.
  SoapySDR::ArgInfoList getSettingInfo() const override;
  void writeSetting(const std::string& key, const std::string& value) override;
  std::string readSetting(const std::string& key) const override;

  std::vector<std::string> listSensors(const int direction, const size_t channel) const override;
  SoapySDR::ArgInfo getSensorInfo(const int direction, const size_t channel,
                                  const std::string& key) const override;
  std::string readSensor(const int direction, const size_t channel,
                         const std::string& key) const override;

private:
  stream& of(int direction, size_t channel) const;
  stream* from(SoapySDR::Stream* s) const;
  double max_rate() const;
  double rate_of_direction(int direction) const;
  // When both streams run and their rates together ask more of the bus
  // than it carries, says so: the host cannot see the losses.
  void check_bus() const;
  // A sensor's reading; `key` is one of the channel's.
  std::string reading(int direction, size_t channel, const std::string& key) const;

  // Before the streams, which go first.
  quarn_board d_board;
  quarn_board_info d_info;
  // The board's rate as the device argument or setting `rate` states it
  // (0: not stated), else each direction's last one asked for (by
  // direction: SOAPY_SDR_TX, SOAPY_SDR_RX), DEFAULT_RATE until one is.
  std::atomic<double> d_stated_rate{0};
  std::atomic<double> d_rate[2];
  std::atomic<bool> d_rate_noted{false};
  std::atomic<bool> d_gain_noted{false};
  mutable std::atomic<double> d_bus_told{0};  // what check_bus said the streams ask
  std::atomic<bool> d_gone{false};  // the board was unplugged
  std::unique_ptr<stream> d_rx, d_tx;
};

}  // namespace quarn_soapy

#endif
