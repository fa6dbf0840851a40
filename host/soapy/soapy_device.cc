#include "soapy_device.h"

#include <SoapySDR/Constants.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace quarn_soapy {

namespace {

const int IN_ENDPOINT = 6;
const int OUT_ENDPOINT = 2;

const char* arg(const SoapySDR::Kwargs& args, const char* key)
{
  auto it = args.find(key);
  return it == args.end() ? nullptr : it->second.c_str();
}

std::string label(const quarn_board_info& b)
{
  std::string name = b.product.empty() ? "quarn board" : quarn_printable(b.product);
  std::string where = "bus " + std::to_string(b.bus) + ", port " + b.port_path;
  if (b.open_error == LIBUSB_ERROR_ACCESS)
    return name + " (" + where + "): this user may not open it";
  if (b.open_error)
    return name + " (" + where + "): cannot be opened (" + quarn_usb_error_text(b.open_error) + ")";
  return name + (b.serial.empty() ? "" : " " + quarn_printable(b.serial)) + " (" + where + ")";
}

// The boards as quarn_list_boards() gives them, FX2 controllers left out.
std::vector<quarn_board_info> boards(libusb_context* ctx)
{
  std::vector<quarn_board_info> found, out;
  if (quarn_list_boards(ctx, &found) < 0)
    return out;
  for (const quarn_board_info& b : found)
    if (!b.fx2)
      out.push_back(b);
  return out;
}

// A serial as given: the device's own string, or as find printed it.
bool serial_is(const quarn_board_info& b, const std::string& serial)
{
  return !b.open_error && !b.serial.empty() &&
         (b.serial == serial || quarn_printable(b.serial) == serial);
}

double rate_arg(const char* text)
{
  char* end = nullptr;
  double r = text ? strtod(text, &end) : 0;
  if (!text || end == text || *end || !(r > 0) || !std::isfinite(r))
    throw std::runtime_error(std::string("quarn: the device argument rate must be the board's "
                                         "samples per second, above 0, not '") +
                             (text ? text : "") + "'");
  return r;
}

}  // namespace

SoapySDR::KwargsList find_boards(const SoapySDR::Kwargs& args)
{
  const char* serial = arg(args, "serial");
  const char* index = arg(args, "index");
  libusb_context* ctx = nullptr;
  quarn_one_time_init(&ctx);
  if (!ctx)
    return {};
  SoapySDR::KwargsList out;
  for (const quarn_board_info& b : boards(ctx)) {
    if ((serial && !serial_is(b, serial)) || (index && std::to_string(b.index) != index))
      continue;
    SoapySDR::Kwargs k;
    k["driver"] = "quarn";
    k["index"] = std::to_string(b.index);
    if (!b.open_error && !b.serial.empty())
      k["serial"] = quarn_printable(b.serial);
    k["label"] = label(b);
    out.push_back(k);
  }
  quarn_deinit(ctx);
  return out;
}

device::device(const SoapySDR::Kwargs& args)
{
  if (const char* r = arg(args, "rate"))
    d_stated_rate = rate_arg(r);
  quarn_one_time_init(&d_ctx);
  if (!d_ctx)
    throw std::runtime_error("quarn: libusb could not start");
  try {
    const char* serial = arg(args, "serial");
    const char* index = arg(args, "index");
    int nth = 0;
    if (!serial && index) {
      char* end = nullptr;
      long n = strtol(index, &end, 10);
      if (end == index || *end || n < 0 || n > INT_MAX)
        throw std::runtime_error(std::string("quarn: the device argument index must be a board "
                                             "index (0, 1, ...), not '") + index + "'");
      nth = static_cast<int>(n);
    }
    std::vector<quarn_board_info> present = boards(d_ctx);
    libusb_device* dev = nullptr;
    if (serial) {
      dev = quarn_find_device_by_serial(serial, false, d_ctx);
      for (const quarn_board_info& b : present)
        if (!dev && serial_is(b, serial))
          dev = quarn_find_device(b.index, false, d_ctx);
      if (!dev)
        throw std::runtime_error("quarn: no board has serial '" + quarn_printable(serial) + "'");
    }
    else {
      dev = quarn_find_device(nth, false, d_ctx);
      if (!dev)
        throw std::runtime_error("quarn: no board found at index " + std::to_string(nth));
    }
    for (const quarn_board_info& b : present)
      if (b.bus == libusb_get_bus_number(dev) && b.address == libusb_get_device_address(dev))
        d_info = b;
    int err = quarn_try_open_interface(dev, 0, 0, &d_udh);
    if (err < 0) {
      std::string why = "quarn: cannot open the board (bus " + std::to_string(d_info.bus) +
                        ", port " + d_info.port_path + ") with interface 0, alternate setting 0: " +
                        quarn_usb_error_text(err);
      if (err == LIBUSB_ERROR_ACCESS) {
        why += "\nquarn: this user may not open the board";
        for (const std::string& line : quarn_access_hint())
          why += "\nquarn: " + line;
      }
      throw std::runtime_error(why);
    }
    d_dev.reset(fusb_sysconfig::make_devhandle(d_udh, d_ctx));
    d_rx.reset(new stream(*d_dev, true, IN_ENDPOINT));
    d_tx.reset(new stream(*d_dev, false, OUT_ENDPOINT));
  }
  catch (...) {
    d_rx.reset();
    d_tx.reset();
    d_dev.reset();
    if (d_udh)
      quarn_close_interface(d_udh);
    quarn_deinit(d_ctx);
    throw;
  }
}

device::~device()
{
  // The streams go before the handle they stream on.
  d_rx.reset();
  d_tx.reset();
  d_dev.reset();
  quarn_close_interface(d_udh);
  quarn_deinit(d_ctx);
}

std::string device::getDriverKey() const
{
  return "quarn";
}

std::string device::getHardwareKey() const
{
  return d_info.product.empty() ? "quarn board" : quarn_printable(d_info.product);
}

SoapySDR::Kwargs device::getHardwareInfo() const
{
  char usb_id[16];
  snprintf(usb_id, sizeof(usb_id), "%04x:%04x", d_info.vendor_id, d_info.product_id);
  return {
      {"serial", quarn_printable(d_info.serial)},
      {"manufacturer", quarn_printable(d_info.manufacturer)},
      {"product", quarn_printable(d_info.product)},
      {"bus", std::to_string(d_info.bus)},
      {"port_path", d_info.port_path},
      {"address", std::to_string(d_info.address)},
      {"usb_id", usb_id},
      {"speed", quarn_speed_text(d_info.speed)},
      {"libquarn_version", QUARN_VERSION},
  };
}

size_t device::getNumChannels(const int direction) const
{
  return direction == SOAPY_SDR_RX || direction == SOAPY_SDR_TX ? 1 : 0;
}

bool device::getFullDuplex(const int, const size_t) const
{
  return true;
}

stream& device::of(int direction, size_t channel) const
{
  if ((direction != SOAPY_SDR_RX && direction != SOAPY_SDR_TX) || channel != 0)
    throw std::invalid_argument("quarn: the board has channel 0 to receive and channel 0 to "
                                "transmit, no other");
  return direction == SOAPY_SDR_RX ? *d_rx : *d_tx;
}

stream* device::from(SoapySDR::Stream* s) const
{
  stream* st = reinterpret_cast<stream*>(s);
  return st == d_rx.get() || st == d_tx.get() ? st : nullptr;
}

std::vector<std::string> device::getStreamFormats(const int direction, const size_t channel) const
{
  of(direction, channel);
  return stream::formats(direction == SOAPY_SDR_RX);
}

std::string device::getNativeStreamFormat(const int direction, const size_t channel,
                                          double& full_scale) const
{
  of(direction, channel);
  full_scale = 32768;
  return SOAPY_SDR_CS16;
}

SoapySDR::ArgInfoList device::getStreamArgsInfo(const int direction, const size_t channel) const
{
  of(direction, channel);
  return stream::args_info();
}

SoapySDR::Stream* device::setupStream(const int direction, const std::string& format,
                                      const std::vector<size_t>& channels,
                                      const SoapySDR::Kwargs& args)
{
  if (channels.size() > 1)
    throw std::invalid_argument("quarn: one channel each way: channel 0");
  stream& st = of(direction, channels.empty() ? 0 : channels[0]);
  st.setup(format, args);
  return reinterpret_cast<SoapySDR::Stream*>(&st);
}

void device::closeStream(SoapySDR::Stream* s)
{
  if (stream* st = from(s))
    st->close();
}

size_t device::getStreamMTU(SoapySDR::Stream* s) const
{
  stream* st = from(s);
  return st ? st->mtu() : fusb_sysconfig::max_block_size() / ELEMENT_BYTES;
}

int device::activateStream(SoapySDR::Stream* s, const int flags, const long long time_ns,
                           const size_t num_elems)
{
  stream* st = from(s);
  return st ? st->activate(flags, time_ns, num_elems) : SOAPY_SDR_STREAM_ERROR;
}

int device::deactivateStream(SoapySDR::Stream* s, const int flags, const long long)
{
  if (flags & SOAPY_SDR_HAS_TIME)
    return SOAPY_SDR_NOT_SUPPORTED;
  stream* st = from(s);
  return st ? st->deactivate() : SOAPY_SDR_STREAM_ERROR;
}

int device::readStream(SoapySDR::Stream* s, void* const* buffs, const size_t num_elems,
                       int& flags, long long& time_ns, const long timeout_us)
{
  flags = 0;
  time_ns = 0;
  stream* st = from(s);
  return st ? st->read(buffs[0], num_elems, timeout_us) : SOAPY_SDR_STREAM_ERROR;
}

int device::writeStream(SoapySDR::Stream* s, const void* const* buffs, const size_t num_elems,
                        int& flags, const long long, const long timeout_us)
{
  stream* st = from(s);
  return st ? st->write(buffs[0], num_elems, flags, timeout_us) : SOAPY_SDR_STREAM_ERROR;
}

int device::readStreamStatus(SoapySDR::Stream* s, size_t& chan_mask, int& flags,
                             long long& time_ns, const long timeout_us)
{
  chan_mask = 1;
  flags = 0;
  time_ns = 0;
  stream* st = from(s);
  return st ? st->status(timeout_us) : SOAPY_SDR_STREAM_ERROR;
}

double device::max_rate() const
{
  return static_cast<double>(fusb_sysconfig::max_bulk_rate(d_info.speed)) / ELEMENT_BYTES;
}

void device::setSampleRate(const int direction, const size_t channel, const double rate)
{
  of(direction, channel);
  char text[256];
  if (d_stated_rate > 0) {
    if (std::fabs(rate - d_stated_rate) <= d_stated_rate * 1e-9)
      return;
    snprintf(text, sizeof(text),
             "quarn: the board streams %g samples/s, as the device argument rate says: its "
             "control layer sets the rate, so %g cannot be set here",
             d_stated_rate, rate);
    throw std::invalid_argument(text);
  }
  if (!(rate > 0 && rate <= max_rate())) {
    snprintf(text, sizeof(text),
             "quarn: sample rate %g is outside 0 to %g samples/s, what one USB bulk endpoint "
             "carries at the board's speed", rate, max_rate());
    throw std::invalid_argument(text);
  }
  d_rate = rate;
  if (!d_rate_noted.exchange(true))
    SoapySDR::logf(SOAPY_SDR_NOTICE,
                   "quarn: sample rate %g recorded; it does not change the board, whose rate its "
                   "control layer sets (the device argument rate=... states it)",
                   rate);
}

double device::getSampleRate(const int direction, const size_t channel) const
{
  of(direction, channel);
  return d_stated_rate > 0 ? d_stated_rate : d_rate.load();
}

std::vector<double> device::listSampleRates(const int direction, const size_t channel) const
{
  of(direction, channel);
  if (d_stated_rate > 0)
    return {d_stated_rate};
  return {};
}

SoapySDR::RangeList device::getSampleRateRange(const int direction, const size_t channel) const
{
  of(direction, channel);
  if (d_stated_rate > 0)
    return {SoapySDR::Range(d_stated_rate, d_stated_rate)};
  return {SoapySDR::Range(1, max_rate())};
}

std::vector<std::string> device::listSensors(const int direction, const size_t channel) const
{
  of(direction, channel);
  if (direction == SOAPY_SDR_RX)
    return {"overruns", "overrun_places", "overrun_spans"};
  return {"underruns", "underrun_places", "underrun_spans"};
}

SoapySDR::ArgInfo device::getSensorInfo(const int direction, const size_t channel,
                                        const std::string& key) const
{
  std::vector<std::string> keys = listSensors(direction, channel);
  const bool rx = direction == SOAPY_SDR_RX;
  SoapySDR::ArgInfo info;
  info.key = key;
  if (key == keys[0]) {
    info.name = rx ? "Overruns" : "Underruns";
    info.type = SoapySDR::ArgInfo::INT;
    info.description = rx ? "How often the host fell behind the board since the stream was "
                            "activated; each may have lost data (readStream returned "
                            "SOAPY_SDR_OVERFLOW there)."
                          : "How often the board may have run out of data since the stream was "
                            "activated (readStreamStatus returns SOAPY_SDR_UNDERFLOW for each).";
  }
  else if (key == keys[1]) {
    info.name = rx ? "Overrun places" : "Underrun places";
    info.type = SoapySDR::ArgInfo::STRING;
    info.units = "bytes";
    info.description = "Where they were, as byte offsets in the stream, comma-separated: the first, "
                       "then the most recent ones.";
  }
  else if (key == keys[2]) {
    info.name = rx ? "Overrun spans" : "Underrun spans";
    info.type = SoapySDR::ArgInfo::STRING;
    info.units = "bytes";
    info.description = std::string("The same gaps as START-END byte offsets, comma-separated: ") +
                       (rx ? "data may be missing" : "the board may have run out of data") +
                       " only between the two; END is where the host had caught up with the "
                       "board, and is left out (START-) while it has not.";
  }
  else {
    throw std::invalid_argument("quarn: no sensor '" + key + "' on this channel; it has " +
                                keys[0] + ", " + keys[1] + " and " + keys[2]);
  }
  return info;
}

std::string device::readSensor(const int direction, const size_t channel,
                               const std::string& key) const
{
  SoapySDR::ArgInfo info = getSensorInfo(direction, channel, key);
  fusb_gap_spans g = of(direction, channel).gaps();
  if (info.type == SoapySDR::ArgInfo::INT)
    return std::to_string(g.count);
  const bool spans = key == listSensors(direction, channel)[2];
  std::string text;
  for (const fusb_gap_span& s : g.spans) {
    text += (text.empty() ? "" : ", ") + std::to_string(s.start);
    if (spans)
      text += "-" + (s.open() ? std::string() : std::to_string(s.end));
  }
  return text;
}

}  // namespace quarn_soapy
