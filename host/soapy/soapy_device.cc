/*
 * Presents one board as a SoapySDR device. The constructor finds and opens the board and makes one
 * stream each way; setupStream gives out a stream's own address as SoapySDR's opaque handle, and
 * the later stream calls turn it back through from(). Rates are bookkeeping: a stated rate
 * overrides those recorded for each direction, and setting one sends nothing to the board. The
 * streams live as long as the device, so closing one leaves its handle recognisable.
 */
#include "soapy_device.h"
#include "soapy_log.h"

#include "soapy_args.h"

#include <SoapySDR/Constants.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quarn_soapy {

namespace {

// The strings of a board that cannot be opened were not read, so its label gives the reason in
// place of a serial.
std::string label(const quarn_board_info& b)
{
  std::string name = quarn_board_name(b);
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
  // A bus that cannot be enumerated looks like one without boards; quarn_list_boards has already
  // reported the failure.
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
  // A device string with one backslash matches as it stands and also with the backslash doubled,
  // as quarn_printable writes it. A board that was not opened, or has no serial, matches nothing,
  // not even an empty text.
  return !b.open_error && !b.serial.empty() &&
         (b.serial == serial || quarn_printable(b.serial) == serial);
}

std::string rate_refusal(const char* what, const std::string& text, double top)
{
  // snprintf cuts a line that does not fit, so a long text from the user cannot run past the
  // buffer.
  char line[256];
  snprintf(line, sizeof(line), "quarn: the %s rate must be the board's samples per second, above "
           "0 and at most %g, what its USB bus carries with room to spare; not '%s'",
           what, top, text.c_str());
  return line;
}

// The bus's bulk rate with the room that a real host needs beside the
// board's stream: other traffic, the host's pauses, the board's FIFO.  At
// the whole bulk rate the board loses data at every jitter.
const int64_t HEADROOM_NUM = 3, HEADROOM_DEN = 4;

// Samples per second that one direction may ask for. A bulk rate of 40,000,000 bytes/s leaves
// 30,000,000 after the headroom, which at 4 bytes an element is 7,500,000 samples/s. The
// multiplication comes before the division so that rounding down costs less than one byte per
// second.
double top_rate(int speed)
{
  return static_cast<double>(fusb_sysconfig::max_bulk_rate(speed) * HEADROOM_NUM / HEADROOM_DEN) /
         ELEMENT_BYTES;
}

// What listSampleRates offers when the board's rate is not stated: the
// rates programs commonly ask for (rtl_433's 250 kS/s, DAB's 2.048 MS/s).
const double COMMON_RATES[] = {250e3, 1e6, 1.024e6, 2e6, 2.048e6, 2.4e6, 3.2e6, 5e6, 8e6};

// The rate getSampleRate reports before a program has asked for one, with
// none stated (or the top rate, when a slow bus carries less): programs
// divide by it, and gqrx ends when it is 0.
const double DEFAULT_RATE = 2.048e6;

// A call's buffer for channel 0; a call without one (Python's
// readStream(s, [], n)) is told, not followed.
bool has_buffer(const void* const* buffs, size_t num_elems, const char* call)
{
  // A call for 0 elements without a buffer is not logged: readStream and writeStream return 0 for
  // it when the handle is theirs.
  if (buffs && buffs[0])
    return true;
  if (num_elems > 0)
    SoapySDR::logf(SOAPY_SDR_ERROR, "quarn: %s of %zu elements without a buffer for channel 0",
                   call, num_elems);
  return false;
}

}  // namespace

// Lists the boards that match the arguments, each as a set of arguments from which the device can
// be made. Failures give an empty list, not an exception.
SoapySDR::KwargsList find_boards(const SoapySDR::Kwargs& args)
{
  const log_scope scope;
  const char* serial = arg(args, "serial");
  const char* index = arg(args, "index");
  const int nth = index ? index_of(index) : -1;
  // An index that cannot be read finds nothing; passing over it would list every board.
  if (index && nth < 0)
    return {};
  quarn_board context;
  if (!context.start())
    return {};
  SoapySDR::KwargsList out;
  for (const quarn_board_info& b : boards(context.context())) {
    // Serial and index must both match when both are given, whereas the constructor then goes by
    // the serial alone.
    if ((serial && !serial_is(b, serial)) || (index && b.index != nth))
      continue;
    // The board's own keys are set before the program's arguments are merged in, and insert leaves
    // a key that is there already. Asked for index=01, find therefore answers with index 1, and a
    // raw serial comes back in its printed form.
    SoapySDR::Kwargs k;
    k["driver"] = "quarn";
    k["index"] = std::to_string(b.index);
    if (!b.open_error && !b.serial.empty())
      k["serial"] = quarn_printable(b.serial);
    // UHD's device tests pick their cases by product.
    k["product"] = quarn_board_name(b);
    k["label"] = label(b);
    // What the program asked for comes back (rate=, SoapyRemote's own):
    // programs make the device from these results.
    for (const auto& kv : args)
      k.insert(kv);
    out.push_back(k);
  }
  return out;
}

// Takes the board from its arguments to two idle streams. The order matters: the listing gives
// d_info, whose speed bounds the rate argument, and the board must be open before the streams are
// made on it. A failure on the way throws std::runtime_error with a text meant for the user.
device::device(const SoapySDR::Kwargs& args)
{
  const log_scope scope;
  if (!d_board.start())
    throw std::runtime_error("quarn: libusb could not start");
  libusb_context* ctx = d_board.context();
  const char* serial = arg(args, "serial");
  const char* index = arg(args, "index");
  // With neither serial nor index, board 0 is taken. An index beside a serial is not even checked.
  int nth = 0;
  if (!serial && index && (nth = index_of(index)) < 0)
    throw std::runtime_error(std::string("quarn: the device argument index must be a board "
                                         "index (0, 1, ...), not '") + index + "'");
  std::vector<quarn_board_info> present = boards(ctx);
  libusb_device* dev = nullptr;
  if (serial) {
    // The device's exact string is tried first. Only when no board has it are the listed boards
    // compared, which also accepts the printed form; the match is then fetched by its index, which
    // holds only while the bus is as it was when listed.
    dev = quarn_find_device_by_serial(serial, false, ctx);
    for (const quarn_board_info& b : present)
      if (!dev && serial_is(b, serial))
        dev = quarn_find_device(b.index, false, ctx);
    std::string others = quarn_serials_present(present);
    if (!dev)
      throw std::runtime_error("quarn: no board has serial '" + quarn_printable(serial) + "'" +
                               (others.empty() ? "" : "; serials present: " + others));
  }
  else {
    dev = quarn_find_device(nth, false, ctx);
    if (!dev)
      throw std::runtime_error("quarn: no board found at index " + std::to_string(nth));
  }
  // The listing carries no device pointer, so the entry for the chosen device is recognised by bus
  // and address. This must come before the first use of max_rate(), which depends on d_info.speed.
  for (const quarn_board_info& b : present)
    if (b.bus == libusb_get_bus_number(dev) && b.address == libusb_get_device_address(dev))
      d_info = b;
  // 0 (or nothing) is not stated, as readSetting gives it: CubicSDR keeps
  // the setting and passes it back as a device argument.
  if (const char* r = arg(args, "rate"); r && *r && strcmp(r, "0") != 0) {
    d_stated_rate = rate_of(r, max_rate());
    // rate_of gives 0 for a text that is no rate or lies above the top, so 0 can only mean refusal
    // here. Only the exact text 0 counts as not stated: 0.0 comes this far and is refused.
    if (d_stated_rate == 0)
      throw std::runtime_error(rate_refusal("device argument", r, max_rate()));
  }
  // Filled in even when a rate is stated: these values show again if the setting is cleared before
  // any other rate has been recorded.
  for (std::atomic<double>& r : d_rate)
    r = std::min(DEFAULT_RATE, max_rate());
  int err = d_board.open(dev, 0, 0);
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
  // Both streams exist from here to the destructor, which is why of() and from() need no check for
  // null. They are given the same d_gone.
  d_rx.reset(new stream(*d_board.fusb(), true, quarn_stream::RX_ENDPOINT, d_gone));
  d_tx.reset(new stream(*d_board.fusb(), false, quarn_stream::TX_ENDPOINT, d_gone));
}

device::~device()
{
  // The streams stop here, and say so in SoapySDR's log.
  const log_scope scope;
  // Reset by hand because members are destroyed only after the body has ended, and the log scope
  // with it. It also ends the streams before d_board or any other member goes.
  d_rx.reset();
  d_tx.reset();
}

std::string device::getDriverKey() const
{
  return "quarn";
}

std::string device::getHardwareKey() const
{
  return quarn_board_name(d_info);
}

SoapySDR::Kwargs device::getHardwareInfo() const
{
  // The three strings come from the device and may hold any bytes, so they are made printable
  // first.
  return {
      {"serial", quarn_printable(d_info.serial)},
      {"manufacturer", quarn_printable(d_info.manufacturer)},
      {"product", quarn_printable(d_info.product)},
      {"bus", std::to_string(d_info.bus)},
      {"port_path", d_info.port_path},
      {"address", std::to_string(d_info.address)},
      {"usb_id", quarn_usb_id(d_info)},
      {"speed", quarn_speed_text(d_info.speed)},
      {"libquarn_version", QUARN_VERSION},
  };
}

size_t device::getNumChannels(const int direction) const
{
  // An unknown direction has 0 channels here, where the calls that go through of() throw.
  return direction == SOAPY_SDR_RX || direction == SOAPY_SDR_TX ? 1 : 0;
}

bool device::getFullDuplex(const int, const size_t) const
{
  return true;
}

// The one check of direction and channel. Several methods call it for its exception alone and drop
// the result, so a call with no visible effect is not redundant.
stream& device::of(int direction, size_t channel) const
{
  if ((direction != SOAPY_SDR_RX && direction != SOAPY_SDR_TX) || channel != 0)
    throw std::invalid_argument("quarn: the board has channel 0 to receive and channel 0 to "
                                "transmit, no other");
  return direction == SOAPY_SDR_RX ? *d_rx : *d_tx;
}

// Turns SoapySDR's handle back into a stream. The pointer is only compared, not followed, so null
// or another device's handle gives nullptr, which the callers turn into an error or a neutral
// result.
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
  // The same divisor as in the float converters: -32768 corresponds to -1.0.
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
  const log_scope scope;
  // An empty list means channel 0, as the next statement reads it.
  if (channels.size() > 1)
    throw std::invalid_argument("quarn: one channel each way: channel 0");
  stream& st = of(direction, channels.empty() ? 0 : channels[0]);
  st.setup(format, args);
  // No object is made for the handle: setting up the same direction again gives the same handle,
  // not a second stream.
  return reinterpret_cast<SoapySDR::Stream*>(&st);
}

void device::closeStream(SoapySDR::Stream* s)
{
  const log_scope scope;
  if (stream* st = from(s))
    st->close();
}

size_t device::getStreamMTU(SoapySDR::Stream* s) const
{
  stream* st = from(s);
  // A size has no room for an error code, so an unknown handle gets the default block in elements.
  return st ? st->mtu() : quarn_stream::default_block_size() / ELEMENT_BYTES;
}

int device::activateStream(SoapySDR::Stream* s, const int flags, const long long time_ns,
                           const size_t num_elems)
{
  const log_scope scope;
  stream* st = from(s);
  int r = st ? st->activate(flags, time_ns, num_elems) : SOAPY_SDR_STREAM_ERROR;
  // Only a start that succeeded can bring both directions to run at once, which is what check_bus
  // looks for.
  if (r == 0)
    check_bus();
  return r;
}

int device::deactivateStream(SoapySDR::Stream* s, const int flags, const long long)
{
  const log_scope scope;
  // A stop at a given time is refused before the handle is looked at, and the stream runs on.
  if (flags & SOAPY_SDR_HAS_TIME)
    return SOAPY_SDR_NOT_SUPPORTED;
  stream* st = from(s);
  return st ? st->deactivate() : SOAPY_SDR_STREAM_ERROR;
}

int device::readStream(SoapySDR::Stream* s, void* const* buffs, const size_t num_elems,
                       int& flags, long long& time_ns, const long timeout_us)
{
  const log_scope scope;
  // Cleared before any return, so that the caller finds no stale values after an error. The stream
  // is not handed time_ns, which therefore stays 0.
  flags = 0;
  time_ns = 0;
  stream* st = from(s);
  // The handle is tested first, so an unknown one is an error even for 0 elements and logs nothing
  // about buffers. With a known handle and no buffer, 0 elements give 0 and more give an error.
  if (!st || !has_buffer(buffs, num_elems, "readStream"))
    return num_elems == 0 && st ? 0 : SOAPY_SDR_STREAM_ERROR;
  return st->read(buffs[0], num_elems, timeout_us, flags);
}

int device::writeStream(SoapySDR::Stream* s, const void* const* buffs, const size_t num_elems,
                        int& flags, const long long, const long timeout_us)
{
  const log_scope scope;
  stream* st = from(s);
  // The same rule as in readStream: nothing to write without a buffer is a success of 0 elements,
  // provided the handle is known.
  if (!st || !has_buffer(buffs, num_elems, "writeStream"))
    return num_elems == 0 && st ? 0 : SOAPY_SDR_STREAM_ERROR;
  return st->write(buffs[0], num_elems, flags, timeout_us);
}

size_t device::getNumDirectAccessBuffers(SoapySDR::Stream* s)
{
  stream* st = from(s);
  // With 0, SoapySDR's callers take it that the stream has no direct access.
  return st ? st->direct_buffers() : 0;
}

int device::getDirectAccessBufferAddrs(SoapySDR::Stream* s, const size_t handle, void** buffs)
{
  stream* st = from(s);
  // buffs itself is tested because the stream writes the address through it.
  return st && buffs ? st->direct_address(handle, buffs) : SOAPY_SDR_STREAM_ERROR;
}

int device::acquireReadBuffer(SoapySDR::Stream* s, size_t& handle, const void** buffs,
                              int& flags, long long& time_ns, const long timeout_us)
{
  const log_scope scope;
  flags = 0;
  time_ns = 0;
  stream* st = from(s);
  return st && buffs ? st->acquire_read(handle, buffs, timeout_us, flags) : SOAPY_SDR_STREAM_ERROR;
}

void device::releaseReadBuffer(SoapySDR::Stream* s, const size_t handle)
{
  const log_scope scope;
  if (stream* st = from(s))
    st->release_read(handle);
}

int device::acquireWriteBuffer(SoapySDR::Stream* s, size_t& handle, void** buffs,
                               const long timeout_us)
{
  const log_scope scope;
  stream* st = from(s);
  return st && buffs ? st->acquire_write(handle, buffs, timeout_us) : SOAPY_SDR_STREAM_ERROR;
}

void device::releaseWriteBuffer(SoapySDR::Stream* s, const size_t handle, const size_t num_elems,
                                int& flags, const long long)
{
  const log_scope scope;
  stream* st = from(s);
  // A timeout is passed over in silence; the other negative results are logged below.
  int r = st ? st->release_write(handle, num_elems, flags) : SOAPY_SDR_STREAM_ERROR;
  // SoapySDR gives this call no result; a failure shows in readStreamStatus.
  if (r < 0 && r != SOAPY_SDR_TIMEOUT)
    SoapySDR::logf(SOAPY_SDR_ERROR, "quarn: releaseWriteBuffer: %s", SoapySDR_errToStr(r));
}

int device::readStreamStatus(SoapySDR::Stream* s, size_t& chan_mask, int& flags,
                             long long& time_ns, const long timeout_us)
{
  const log_scope scope;
  // Bit 0 stands for channel 0, the only channel a stream here has.
  chan_mask = 1;
  flags = 0;
  time_ns = 0;
  stream* st = from(s);
  return st ? st->status(timeout_us, flags) : SOAPY_SDR_STREAM_ERROR;
}

double device::max_rate() const
{
  return top_rate(d_info.speed);
}

// A rate the board cannot take is logged, not thrown: CubicSDR and
// welle-cli catch nothing around setSampleRate and gqrx only
// std::runtime_error, so a throw would end them.  The rate is then the
// nearest the board can take, or stays; getSampleRate says what it is, and
// is never 0 (gqrx goes on with it, and divides by it).
void device::setSampleRate(const int direction, const size_t channel, const double rate)
{
  of(direction, channel);
  // Read once, so that the comparison and the message speak of the same value even if the setting
  // is written meanwhile.
  double stated = d_stated_rate;
  if (stated > 0) {
    // Equal to within one part in 1e9, which absorbs rounding in a program's own arithmetic: at
    // 2,048,000 a difference of about 0.002 samples/s passes in silence.
    if (std::fabs(rate - stated) <= stated * 1e-9)
      return;
    SoapySDR::logf(SOAPY_SDR_WARNING,
                   "quarn: the board streams %g samples/s, as the rate setting says (its "
                   "control layer sets the rate); %g is not set, the rate stays %g",
                   stated, rate, stated);
    return;
  }
  // Slot 1 is receive and slot 0 transmit, here and in rate_of_direction.
  std::atomic<double>& mine = d_rate[direction == SOAPY_SDR_RX];
  const double top = max_rate();
  // Written as a negated range so that a NaN, for which both comparisons are false, comes in here
  // as well; it then fails the test for above 0 and the old rate stays.
  if (!(rate >= 1 && rate <= top)) {
    // The range getSampleRateRange gives; a rate that is no number, or
    // none above 0, changes nothing.
    const bool nearest = rate > 0;
    // A rate of 0.5 becomes 1; infinity, or twice the top rate, becomes the top rate.
    if (nearest)
      mine = std::min(std::max(rate, 1.0), top);
    SoapySDR::logf(SOAPY_SDR_WARNING,
                   "quarn: sample rate %g is outside 1 to %g samples/s, what the board's USB bus "
                   "carries with room to spare; the rate %s %g",
                   rate, top, nearest ? "is the nearest the board can take," : "stays",
                   mine.load());
    check_bus();
    return;
  }
  mine = rate;
  // exchange returns the earlier flag, so one call prints the notice however many threads set
  // rates at once.
  if (!d_rate_noted.exchange(true))
    SoapySDR::logf(SOAPY_SDR_NOTICE,
                   "quarn: sample rate %g recorded; it does not change the board, whose rate its "
                   "control layer sets (the device argument or setting rate=... states it)",
                   rate);
  check_bus();
}

double device::rate_of_direction(int direction) const
{
  double stated = d_stated_rate;
  // A stated rate holds for both directions, whatever was recorded for either.
  return stated > 0 ? stated : d_rate[direction == SOAPY_SDR_RX].load();
}

double device::getSampleRate(const int direction, const size_t channel) const
{
  of(direction, channel);
  return rate_of_direction(direction);
}

// Warns when both directions run and together ask for more than the bus carries. Each alone is
// held to three quarters of the bulk rate, so only the sum can exceed it: at 40 MB/s, 6 MS/s each
// way passes the limit of 7.5 MS/s but asks for 48 MB/s.
void device::check_bus() const
{
  if (!d_rx->active() || !d_tx->active())
    return;
  const double rx = rate_of_direction(SOAPY_SDR_RX), tx = rate_of_direction(SOAPY_SDR_TX);
  // The sum is also what d_bus_told remembers. A sum within the bus's rate leaves it alone, so
  // going down and back up to the same sum is silent, while two excessive sums taken in turn warn
  // at each change.
  const double asked = (rx + tx) * ELEMENT_BYTES;
  const double bus = static_cast<double>(fusb_sysconfig::max_bulk_rate(d_info.speed));
  // Once for each pair of rates.
  if (asked <= bus || d_bus_told.exchange(asked) == asked)
    return;
  SoapySDR::logf(SOAPY_SDR_WARNING,
                 "quarn: receiving at %g and transmitting at %g samples/s ask %.1f MB/s of the "
                 "board's USB bus, which carries %.1f MB/s both ways together: the board will "
                 "lose data and run dry where the host cannot see it",
                 rx, tx, asked / 1e6, bus / 1e6);
}

std::vector<double> device::listSampleRates(const int direction, const size_t channel) const
{
  of(direction, channel);
  double stated = d_stated_rate;
  if (stated > 0)
    return {stated};
  std::vector<double> out;
  for (double r : COMMON_RATES)
    if (r <= max_rate())
      out.push_back(r);
  // On a bus too slow for every common rate the top rate is offered, so the list is never empty.
  if (out.empty())
    out.push_back(max_rate());
  return out;
}

SoapySDR::RangeList device::getSampleRateRange(const int direction, const size_t channel) const
{
  of(direction, channel);
  double stated = d_stated_rate;
  if (stated > 0)
    return {SoapySDR::Range(stated, stated)};
  return {SoapySDR::Range(1, max_rate())};
}

namespace {

const char* const FIXED_GAIN = "FIXED";

}  // namespace

std::vector<std::string> device::listGains(const int direction, const size_t channel) const
{
  of(direction, channel);
  return {FIXED_GAIN};
}

// Also the check of direction, channel and gain name for getGain and setGain, which call it for
// its exceptions.
SoapySDR::Range device::getGainRange(const int direction, const size_t channel,
                                     const std::string& name) const
{
  of(direction, channel);
  if (name != FIXED_GAIN)
    throw std::invalid_argument("quarn: no gain '" + name + "'; the one gain is FIXED");
  return SoapySDR::Range(0, 0);
}

// Whatever is asked is said once and not set (GNU Radio Companion's block
// asks for 10 dB): the gain stays 0 dB.
void device::setGain(const int direction, const size_t channel, const std::string& name,
                     const double value)
{
  getGainRange(direction, channel, name);
  if (value != 0 && !d_gain_noted.exchange(true))
    SoapySDR::logf(SOAPY_SDR_NOTICE, "quarn: gain %g dB not set: the board's gain is its control "
                   "layer's, and FIXED here at 0 dB", value);
}

double device::getGain(const int direction, const size_t channel, const std::string& name) const
{
  getGainRange(direction, channel, name);
  return 0;
}

SoapySDR::ArgInfoList device::getSettingInfo() const
{
  SoapySDR::ArgInfo rate;
  rate.key = "rate";
  rate.name = "Sample rate";
  rate.units = "samples/s";
  rate.type = SoapySDR::ArgInfo::FLOAT;
  // The reading of the moment, not a fixed default, so that a program showing the settings sees a
  // rate already stated.
  rate.value = readSetting("rate");
  // From 0, not from 1 as in getSampleRateRange, because 0 is how a program clears the stated
  // rate.
  rate.range = SoapySDR::Range(0, max_rate());
  rate.description = "The samples per second the board streams at, as its control layer sets "
                     "them: the module reports it and does not change the board.  0: not "
                     "stated, and setSampleRate records any rate up to " +
                     rate_text(max_rate()) + ".";
  return {rate};
}

void device::writeSetting(const std::string& key, const std::string& value)
{
  const log_scope scope;
  if (key != "rate") {
    SoapySDR::logf(SOAPY_SDR_WARNING, "quarn: no setting '%s'; the one setting is rate",
                   key.c_str());
    return;
  }
  // 0 (or nothing) is not stated: programs write back what they read.
  const bool unstated = value.empty() || value == "0";
  // A 0 has two sources here, and unstated tells them apart: the user cleared the rate, or rate_of
  // refused the text. A refusal returns before anything is changed.
  double r = unstated ? 0 : rate_of(value.c_str(), max_rate());
  if (!unstated && r == 0) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "%s; the rate stays %g",
                   rate_refusal("setting", value, max_rate()).c_str(),
                   getSampleRate(SOAPY_SDR_RX, 0));
    return;
  }
  d_stated_rate = r;
  // Copied to both directions so that clearing the setting later leaves them at this rate;
  // otherwise getSampleRate would fall back to whatever was recorded before it.
  if (r > 0)
    for (std::atomic<double>& mine : d_rate)
      mine = r;
}

std::string device::readSetting(const std::string& key) const
{
  if (key != "rate")
    return "";
  return rate_text(d_stated_rate);
}

// The order is relied on: getSensorInfo and reading() go by position, with the count first, the
// places second and the spans third.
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
  // Throws for a wrong direction or channel before the key is looked at, so that below anything
  // but receive is transmit.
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
  // The reading itself: GNU Radio parses an INT sensor's value as a number.
  info.value = reading(direction, channel, key);
  return info;
}

std::string device::readSensor(const int direction, const size_t channel,
                               const std::string& key) const
{
  // Goes through getSensorInfo for its check of the key: reading() alone would answer an unknown
  // key with the places.
  return getSensorInfo(direction, channel, key).value;
}

// Makes a sensor's text from one snapshot of the gaps. A gap from 512 to 1024 and an open one at
// 4096 read as 2, as 512, 4096 and as 512-1024, 4096-.
std::string device::reading(int direction, size_t channel, const std::string& key) const
{
  std::vector<std::string> keys = listSensors(direction, channel);
  fusb_gap_spans g = of(direction, channel).gaps();
  // The count is taken from the snapshot's own total, not from the number of spans, since only the
  // first and the latest spans are listed.
  if (key == keys[0])
    return std::to_string(g.count);
  const bool spans = key == keys[2];
  std::string text;
  for (const fusb_gap_span& s : g.spans) {
    text += (text.empty() ? "" : ", ") + std::to_string(s.start);
    if (spans)
      text += "-" + (s.open() ? std::string() : std::to_string(s.end));
  }
  return text;
}

}  // namespace quarn_soapy
