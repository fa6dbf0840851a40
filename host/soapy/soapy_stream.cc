#include "soapy_stream.h"

#include "soapy_args.h"
#include "soapy_convert.h"

#include <SoapySDR/Constants.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace quarn_soapy {

namespace {

const char* const NATIVE = SOAPY_SDR_CS16;

// The moment `timeout_us` from now; a timeout too long for the clock (from
// about 292 years) waits as long as the clock can count, and a negative
// one not at all.
stream::clock::time_point deadline_after(long timeout_us)
{
  using std::chrono::microseconds;
  stream::clock::time_point now = stream::clock::now();
  auto room = std::chrono::duration_cast<microseconds>(stream::clock::time_point::max() - now);
  if (timeout_us >= room.count())
    return stream::clock::time_point::max();
  return now + microseconds(std::max(timeout_us, 0L));
}

// What is left of a deadline in whole milliseconds, rounded up: a wait cut
// short would come back before the data it waits for.
int timeout_ms(stream::clock::time_point deadline)
{
  auto left = deadline - stream::clock::now();
  if (left <= stream::clock::duration::zero())
    return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

const char* direction(bool input)
{
  return input ? "receive" : "transmit";
}

// A wait in the library lasts this long at most, so that a call that holds
// the turn sees soon that a deactivate or close wants it.
const auto SLICE = std::chrono::milliseconds(50);

stream::clock::time_point slice_end(stream::clock::time_point deadline)
{
  return std::min(deadline, stream::clock::now() + SLICE);
}

// What an attempt of while_lent returns when it had nothing.
const int NOTHING = INT_MIN;

}  // namespace

// A call's turn at the handle, for the span of the object.  Reads and
// writes wait for it until their deadline, and until the stream is active
// (or no longer set up, or has a failure to tell, or the stream they began
// on has ended since `epoch`); the other calls for as long as it takes, a
// deactivate or close (`stopping`) having the reads and writes that hold
// it give it up.
class stream::turn {
public:
  turn(stream& s, const clock::time_point* deadline, bool active, const uint64_t* epoch = nullptr,
       bool stopping = false)
    : d_s(s)
  {
    std::unique_lock<std::mutex> held(s.d_state);
    auto ready = [&] {
      if (s.d_busy)
        return false;
      if (!active)
        return true;
      if (s.d_failed)
        return !s.d_failure_told;
      return s.d_active || !s.d_set_up || (epoch && s.d_epoch != *epoch);
    };
    if (stopping)
      s.d_stop_wanted++;
    if (deadline)
      d_ok = s.d_changed.wait_until(held, *deadline, ready);
    else
      s.d_changed.wait(held, ready);
    if (stopping)
      s.d_stop_wanted--;
    if (d_ok)
      s.d_busy = true;
    d_failed = s.d_failed;
    d_ended = epoch && s.d_epoch != *epoch;
  }
  ~turn() { release(); }
  // Gives the turn up before the object ends.
  void release()
  {
    if (!d_ok)
      return;
    d_ok = false;
    {
      std::lock_guard<std::mutex> held(d_s.d_state);
      d_s.d_busy = false;
    }
    d_s.d_changed.notify_all();
  }
  bool ok() const { return d_ok; }
  // The stream's failure, as the wait ended: told before, when !ok().
  bool failed() const { return d_failed; }
  // The stream the call began on has been ended meanwhile.
  bool ended() const { return d_ended; }

private:
  stream& d_s;
  bool d_ok = true;
  bool d_failed = false;
  bool d_ended = false;
};

// Only with a turn.
void stream::set_state(bool set_up, bool active)
{
  std::lock_guard<std::mutex> held(d_state);
  d_set_up = set_up;
  d_active = active;
}

// Only with a turn; other threads learn of it through status().
void stream::set_failed(bool failed, bool told)
{
  {
    std::lock_guard<std::mutex> held(d_state);
    d_failed = failed;
    d_failure_told = told;
  }
  {
    std::lock_guard<std::mutex> held(d_report);
    d_published_failed = failed;
    if (!failed)
      d_status_failure_told = false;
  }
  d_changed.notify_all();
  d_reported.notify_all();
}

// A stream that failed because the board was unplugged tells the device,
// so that neither of its streams starts again.
void stream::note_gone(const quarn_stream* s)
{
  if (s && s->error() == LIBUSB_ERROR_NO_DEVICE)
    d_gone = true;
}

// Only with a turn: the stream has just failed, and this call says so.
int stream::failure()
{
  note_gone(d_stream.get());
  set_failed(true, true);
  return SOAPY_SDR_STREAM_ERROR;
}

stream::stream(fusb_devhandle& dev, bool input, int endpoint, std::atomic<bool>& gone)
  : d_dev(dev), d_input(input), d_endpoint(endpoint), d_gone(gone),
    d_block_size(quarn_stream::default_block_size())
{
}

stream::~stream()
{
  close();
}

SoapySDR::ArgInfoList stream::args_info()
{
  SoapySDR::ArgInfo bs;
  bs.key = "block_size";
  bs.value = std::to_string(quarn_stream::default_block_size());
  bs.name = "Block size";
  bs.units = "bytes";
  bs.description = "Bytes in each USB transfer: a multiple of 512 up to " +
                   std::to_string(fusb_sysconfig::max_block_size()) + ".";
  bs.type = SoapySDR::ArgInfo::INT;
  bs.range = SoapySDR::Range(512, fusb_sysconfig::max_block_size(), 512);
  SoapySDR::ArgInfo nb;
  nb.key = "nblocks";
  nb.value = std::to_string(quarn_stream::default_nblocks(quarn_stream::default_block_size()));
  nb.name = "Blocks";
  nb.description =
      "USB transfers in flight (default: 1 MiB of blocks).  All of them, with the 512 bytes the "
      "kernel keeps beside each, take at most the usbfs memory that the kernel has for every "
      "stream (/sys/module/usbcore/parameters/usbfs_memory_mb, 16 MiB by default).";
  nb.type = SoapySDR::ArgInfo::INT;
  return {bs, nb};
}

std::vector<std::string> stream::formats(bool input)
{
  std::vector<std::string> out = {NATIVE};
  for (const std::string& f : own_formats(input))
    out.push_back(f);
  for (const std::string& f : input ? SoapySDR::ConverterRegistry::listTargetFormats(NATIVE)
                                    : SoapySDR::ConverterRegistry::listSourceFormats(NATIVE))
    if (std::find(out.begin(), out.end(), f) == out.end())
      out.push_back(f);
  return out;
}

void stream::setup(const std::string& format, const SoapySDR::Kwargs& args)
{
  turn mine(*this, nullptr, false);
  if (d_set_up)
    throw std::runtime_error(std::string("quarn: the ") + direction(d_input) +
                             " stream is set up already; close it first");
  SoapySDR::ConverterRegistry::ConverterFunction convert = nullptr;
  if (format != NATIVE) {
    std::vector<std::string> known = formats(d_input);
    if (std::find(known.begin(), known.end(), format) == known.end()) {
      std::string list;
      for (const std::string& f : known)
        list += (list.empty() ? "" : ", ") + f;
      throw std::runtime_error("quarn: no " + std::string(direction(d_input)) + " stream in " +
                               format + "; the formats are " + list);
    }
    convert = own_converter(format, d_input);
    if (!convert)
      convert = d_input ? SoapySDR::ConverterRegistry::getFunction(NATIVE, format)
                        : SoapySDR::ConverterRegistry::getFunction(format, NATIVE);
  }
  // Stream args that are not ours (SoapyRemote's remote:*) are left alone.
  int bs = int_arg(args, "block_size", quarn_stream::default_block_size());
  int nb = int_arg(args, "nblocks", quarn_stream::default_nblocks(bs));
  std::string why = fusb_sysconfig::check_stream(d_endpoint, bs, nb);
  if (!why.empty())
    throw std::runtime_error("quarn: cannot stream: " + why);
  d_format = format;
  d_convert = convert;
  d_element_size = SoapySDR::formatToSize(format);
  d_block_size = bs;
  d_nblocks = nb;
  d_bounce.assign(convert ? static_cast<size_t>(bs) : 0, 0);
  d_lent.assign(static_cast<size_t>(nb), false);
  set_state(true, false);
}

// What is queued is dropped: a program that closes a stream, or ends the
// device, does not wait for the board to play it (deactivate() sends it).
void stream::close()
{
  turn mine(*this, nullptr, false, nullptr, true);
  end_stream(false);
  set_state(false, false);
  set_failed(false, false);
}

size_t stream::mtu() const
{
  return static_cast<size_t>(d_block_size.load()) / ELEMENT_BYTES;
}

int stream::activate(int flags, long long, size_t num_elems)
{
  if (flags & SOAPY_SDR_HAS_TIME) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "quarn: the board has no clock: the %s stream cannot start "
                   "at a time (SOAPY_SDR_HAS_TIME); activate it without one", direction(d_input));
    return SOAPY_SDR_NOT_SUPPORTED;
  }
  turn mine(*this, nullptr, false);
  if (!d_set_up)
    return SOAPY_SDR_STREAM_ERROR;
  // After a burst the board's stream stopped with what it had received
  // since: the next one starts afresh.
  if (d_stream && d_burst_over)
    end_stream(false);
  if (!d_stream) {
    // The library logs why it cannot.  An output stream submits nothing
    // before its first write, so only the other stream may know the board
    // is gone.  Reads and writes say STREAM_ERROR from then on, not
    // TIMEOUT.
    std::unique_ptr<quarn_stream> s;
    if (!d_gone)
      s = quarn_stream::make(d_dev, d_input, d_endpoint, d_block_size, d_nblocks);
    if (!s || !s->start()) {
      note_gone(s.get());
      SoapySDR::logf(SOAPY_SDR_ERROR, "quarn: cannot start the %s stream on endpoint %d%s",
                     direction(d_input), d_endpoint, d_gone ? ": the board is gone" : "");
      set_failed(true, false);
      return SOAPY_SDR_STREAM_ERROR;
    }
    d_stream = std::move(s);
    start_afresh();
    set_state(true, true);
    SoapySDR::logf(SOAPY_SDR_DEBUG, "quarn: the %s stream on endpoint %d started",
                   direction(d_input), d_endpoint);
  }
  // A burst of receive counts from the next element given; a burst of
  // transmit is as long as its writes.
  d_bursting = d_input && num_elems > 0;
  d_burst_left = d_bursting ? num_elems : 0;
  d_burst_flag = d_bursting && (flags & SOAPY_SDR_END_BURST);
  d_burst_over = false;
  return 0;
}

// With a turn: how many of `elements` the burst still takes.
size_t stream::burst_room(size_t elements) const
{
  return d_bursting ? std::min(elements, d_burst_left) : elements;
}

// With a turn: `elements` have been given; the last of a burst end it.
void stream::burst_took(size_t elements, int& flags)
{
  if (!d_bursting)
    return;
  d_burst_left -= std::min(elements, d_burst_left);
  if (d_burst_left > 0)
    return;
  if (d_burst_flag)
    flags |= SOAPY_SDR_END_BURST;
  d_bursting = false;
  d_burst_over = true;
  end_burst_if_done();
}

// With a turn: once its burst is over and no block of it is lent, the
// board's stream stops, as the board stops after the elements asked for.
void stream::end_burst_if_done()
{
  if (d_burst_over && d_stream && std::find(d_lent.begin(), d_lent.end(), true) == d_lent.end())
    d_stream->stop();
}

// A read after its burst, with `mine` given up: nothing more comes until
// another activation, so it waits its timeout (or until the stream ends).
int stream::after_burst(clock::time_point deadline, uint64_t epoch)
{
  std::unique_lock<std::mutex> held(d_state);
  // Another activation ends the stream of the burst first.
  d_changed.wait_until(held, deadline, [&] {
    return d_epoch != epoch || d_stop_wanted.load() > 0;
  });
  return SOAPY_SDR_TIMEOUT;
}

// Transmit: the end of a burst has reached the board.
void stream::burst_played()
{
  d_burst_unacked = false;
  {
    std::lock_guard<std::mutex> held(d_report);
    d_bursts_played++;
  }
  d_reported.notify_all();
}

bool stream::active() const
{
  std::lock_guard<std::mutex> held(d_state);
  return d_active;
}

void stream::start_afresh()
{
  set_failed(false, false);
  d_carry_bytes = 0;
  d_gave_elements = false;
  d_told = 0;
  std::lock_guard<std::mutex> g(d_report);
  d_published = fusb_gap_spans();
  d_status_told = 0;
}

int stream::deactivate()
{
  turn mine(*this, nullptr, false, nullptr, true);
  return end_stream(true) ? 0 : SOAPY_SDR_STREAM_ERROR;
}

// Only with a turn.  With `flush`, what was written goes out first, as a
// file's writes do when it is closed: a program that writes a signal and
// then deactivates the stream sends all of it.  False when some of it did
// not reach the board.
bool stream::end_stream(bool flush)
{
  if (!d_stream)
    return true;
  if (flush && !d_input && !d_failed) {
    if (!d_stream->flush(-1))
      set_failed(true, false);
    else if (d_burst_unacked)
      burst_played();
  }
  d_burst_unacked = false;
  d_bursting = false;
  d_burst_over = false;
  d_stream->stop();
  tell_ended(true);
  const uint64_t not_sent = d_stream->bytes_not_sent();
  if (not_sent > 0)
    SoapySDR::logf(SOAPY_SDR_WARNING, "quarn: %llu bytes written to the stream on endpoint %d "
                   "were not sent (%s)", static_cast<unsigned long long>(not_sent), d_endpoint,
                   flush ? "the board did not take them" : "the stream was closed");
  d_stream.reset();
  {
    // Reads and writes that began on it, and callers waiting for a block
    // to come back, end now.
    std::lock_guard<std::mutex> held(d_state);
    d_epoch++;
    d_lent.assign(d_lent.size(), false);
  }
  set_state(d_set_up, false);
  SoapySDR::logf(SOAPY_SDR_DEBUG, "quarn: the %s stream on endpoint %d stopped",
                 direction(d_input), d_endpoint);
  return not_sent == 0;
}

// Takes stream bytes after the element bytes carried over into `out`, up
// to `max_bytes` there and never past stream byte `limit`; whole elements
// stay in `out` (*elements of them), the rest is carried over.  The bytes
// taken, or -1 once the stream has failed.
int stream::pull(unsigned char* out, size_t max_bytes, clock::time_point deadline,
                 size_t* elements)
{
  memcpy(out, d_carry, d_carry_bytes);
  size_t have = d_carry_bytes;
  size_t room = std::min<size_t>(max_bytes - have, INT_MAX);
  int n = d_stream->read(out + have, static_cast<int>(room), timeout_ms(deadline));
  if (n < 0)
    return n;
  have += static_cast<size_t>(n);
  *elements = have / ELEMENT_BYTES;
  d_carry_bytes = have % ELEMENT_BYTES;
  memcpy(d_carry, out + *elements * ELEMENT_BYTES, d_carry_bytes);
  return n;
}

// What a read or write in `input`'s direction (`native`: of CS16 alone)
// returns in place of going on, once its wait for a turn has ended; 0 when
// it goes on.
int stream::refused(const turn& mine, bool input, bool native)
{
  if (!mine.ok())
    return mine.failed() ? SOAPY_SDR_STREAM_ERROR : SOAPY_SDR_TIMEOUT;
  if (!d_set_up || d_input != input || (native && d_convert))
    return SOAPY_SDR_STREAM_ERROR;
  if (d_failed)
    return failure();
  if (mine.ended() || !d_stream)
    return SOAPY_SDR_TIMEOUT;  // deactivated meanwhile
  return 0;
}

// Whether a read or write that has had nothing yet stops: its time is up,
// or a deactivate or close wants the turn.
bool stream::give_up(clock::time_point deadline) const
{
  return clock::now() >= deadline || d_stop_wanted.load() > 0;
}

// Runs `attempt` (with its turn, for at most a slice of the time left)
// until it gives something or fails: what it returns, or
// SOAPY_SDR_TIMEOUT; it returns NOTHING when it had nothing.  While blocks are lent it waits, without the turn,
// for one to come back, which another thread may do meanwhile.
template <typename Attempt>
int stream::while_lent(clock::time_point deadline, bool input, bool native, Attempt attempt)
{
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> held(d_state);
    epoch = d_epoch;
  }
  for (;;) {
    uint64_t returned;
    bool any_lent;
    {
      turn mine(*this, &deadline, true, &epoch);
      if (int r = refused(mine, input, native))
        return r;
      int r = attempt(slice_end(deadline));
      if (r != NOTHING)
        return r;
      if (give_up(deadline))
        return SOAPY_SDR_TIMEOUT;
      std::lock_guard<std::mutex> held(d_state);
      returned = d_returned;
      any_lent = std::find(d_lent.begin(), d_lent.end(), true) != d_lent.end();
    }
    if (!any_lent)
      continue;
    std::unique_lock<std::mutex> held(d_state);
    d_changed.wait_until(held, deadline, [&] {
      return d_returned != returned || d_epoch != epoch || d_stop_wanted.load() > 0;
    });
  }
}

bool stream::lent(size_t handle) const
{
  return handle < d_lent.size() && d_lent[handle];
}

// With a turn.
void stream::lend(size_t handle, bool lent)
{
  {
    std::lock_guard<std::mutex> held(d_state);
    d_lent[handle] = lent;
    if (!lent)
      d_returned++;
  }
  if (!lent)
    d_changed.notify_all();
}

// The next gap of `g`, told to a reader who has had the elements before it.
int stream::overflow()
{
  // Part of an element before a gap is never paired with bytes after it:
  // the stream's elements begin afresh there.
  d_carry_bytes = 0;
  d_told++;
  SoapySDR_log(SOAPY_SDR_SSI, "O");
  publish(d_stream->gaps_met());
  return SOAPY_SDR_OVERFLOW;
}

int stream::read(void* buffer, size_t num_elems, long timeout_us, int& flags)
{
  clock::time_point deadline = deadline_after(timeout_us);
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> held(d_state);
    epoch = d_epoch;
  }
  turn mine(*this, &deadline, true, &epoch);
  if (int r = refused(mine, true, false))
    return r;
  const bool after_elements = d_gave_elements;
  d_gave_elements = false;
  if (num_elems == 0)
    return 0;
  if (d_burst_over) {
    mine.release();
    return after_burst(deadline, epoch);
  }
  unsigned char* out = d_convert ? d_bounce.data() : static_cast<unsigned char*>(buffer);
  size_t max_elems = std::min<size_t>(d_convert ? d_bounce.size() / ELEMENT_BYTES : num_elems,
                                      INT_MAX / ELEMENT_BYTES);
  max_elems = burst_room(std::min(max_elems, num_elems));
  for (;;) {
    // The elements before a gap come first, then the overflow.
    tell_ended(false);
    const bool at_gap = d_stream->at_gap();
    // SoapyRemote's server reads again at once with no timeout after each
    // read that gave elements, and sends an error of that second read in
    // place of them: the overflow waits for the next call.
    if (at_gap && timeout_us == 0 && after_elements)
      return SOAPY_SDR_TIMEOUT;
    size_t elements = 0;
    int n = pull(out, max_elems * ELEMENT_BYTES, slice_end(deadline), &elements);
    if (n == quarn_stream::GAP)
      return overflow();
    if (n < 0)
      return failure();
    if (elements > 0) {
      if (d_convert)
        d_convert(d_bounce.data(), buffer, elements, 1.0);
      d_gave_elements = true;
      burst_took(elements, flags);
      return static_cast<int>(elements);
    }
    // Nothing came in this slice; or part of an element, or the bytes up
    // to a gap, which the next round deals with.
    if (!d_stream->at_gap() && (n == 0 ? give_up(deadline) : clock::now() >= deadline))
      return SOAPY_SDR_TIMEOUT;
  }
}

int stream::write(const void* buffer, size_t num_elems, int flags, long timeout_us)
{
  clock::time_point deadline = deadline_after(timeout_us);
  const size_t elements = std::min<size_t>(num_elems, INT_MAX / ELEMENT_BYTES);
  auto attempt = [&](clock::time_point until) {
    size_t now = elements;
    const void* cs16 = buffer;
    if (d_convert) {
      // A block's worth at a time: what the board does not take now is
      // converted again next time.
      now = std::min(now, d_bounce.size() / ELEMENT_BYTES);
      d_convert(buffer, d_bounce.data(), now, 1.0);
      cs16 = d_bounce.data();
    }
    int n = 0;
    if (now > 0)
      n = d_stream->write(cs16, static_cast<int>(now * ELEMENT_BYTES), timeout_ms(until));
    int r = written(n, num_elems, flags, deadline);
    return r == SOAPY_SDR_TIMEOUT ? NOTHING : r;
  };
  if (num_elems == 0) {
    // An end of burst alone, or nothing.
    turn mine(*this, &deadline, true);
    if (int r = refused(mine, false, false))
      return r;
    return attempt(deadline);
  }
  return while_lent(deadline, false, false, attempt);
}

// After `n` bytes of a write of `num_elems` went to the library (-1: the
// stream failed): the underruns that came, and the end of a burst.
int stream::written(int n, size_t num_elems, int flags, clock::time_point deadline)
{
  // Blocks are whole elements, so the board takes whole elements.
  fusb_gap_spans g = d_stream->gaps_met();
  if (d_told < g.count) {
    for (; d_told < g.count; d_told++)
      SoapySDR_log(SOAPY_SDR_SSI, "U");
    publish(g);
  }
  tell_ended(false);
  if (n < 0)
    return failure();
  size_t taken = static_cast<size_t>(n) / ELEMENT_BYTES;
  if (taken == 0 && num_elems > 0)
    return SOAPY_SDR_TIMEOUT;
  if ((flags & SOAPY_SDR_END_BURST) && taken == num_elems) {
    if (d_stream->flush(timeout_ms(deadline))) {
      burst_played();
    }
    else if (d_stream->error() != 0) {
      // The burst was taken, so its elements are counted; a stream that
      // failed on its way out says so here and in status().
      SoapySDR::logf(SOAPY_SDR_ERROR, "quarn: the end of the burst on endpoint %d did not reach "
                     "the board: the stream failed", d_endpoint);
      return failure();
    }
    else {
      // Told once it has gone, by a later write or the deactivation.
      d_burst_unacked = true;
      SoapySDR::logf(SOAPY_SDR_WARNING, "quarn: the end of the burst on endpoint %d had not "
                     "reached the board when the timeout ran out; it goes on", d_endpoint);
    }
  }
  return static_cast<int>(taken);
}

size_t stream::direct_buffers() const
{
  return d_convert ? 0 : static_cast<size_t>(d_nblocks);
}

int stream::direct_address(size_t handle, void** buffs)
{
  turn mine(*this, nullptr, false);
  void* at = d_stream && !d_convert && handle < static_cast<size_t>(d_nblocks)
                 ? d_stream->block_buffer(static_cast<int>(handle))
                 : nullptr;
  buffs[0] = at;
  return at ? 0 : SOAPY_SDR_NOT_SUPPORTED;
}

int stream::acquire_read(size_t& handle, const void** buffs, long timeout_us, int& flags)
{
  clock::time_point deadline = deadline_after(timeout_us);
  return while_lent(deadline, true, true, [&](clock::time_point until) {
    if (d_burst_over)
      return NOTHING;  // nothing more until another activation
    // The blocks before a gap first, then the overflow.
    tell_ended(false);
    const void* data = nullptr;
    int index = -1;
    int n = d_stream->take_block(&data, &index, timeout_ms(until));
    if (n == quarn_stream::GAP)
      return overflow();
    if (n < 0)
      return failure();
    if (n == 0)
      return NOTHING;
    // A read that left part of an element: the element cannot be given in
    // place, so the block's elements begin after the rest of it.
    const unsigned char* at = static_cast<const unsigned char*>(data);
    size_t skip = d_carry_bytes ? std::min<size_t>(ELEMENT_BYTES - d_carry_bytes, static_cast<size_t>(n)) : 0;
    size_t elements = (static_cast<size_t>(n) - skip) / ELEMENT_BYTES;
    d_carry_bytes = (static_cast<size_t>(n) - skip) % ELEMENT_BYTES;
    memcpy(d_carry, at + skip + elements * ELEMENT_BYTES, d_carry_bytes);
    handle = static_cast<size_t>(index);
    lend(handle, true);
    buffs[0] = at + skip;
    elements = burst_room(elements);
    burst_took(elements, flags);
    return static_cast<int>(elements);
  });
}

void stream::release_read(size_t handle)
{
  turn mine(*this, nullptr, false);
  if (!d_stream || !d_input)
    return;
  if (!lent(handle)) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "quarn: releaseReadBuffer: handle %zu is not one the stream "
                   "lent; the stream goes on", handle);
    return;
  }
  lend(handle, false);
  d_stream->give_block(static_cast<int>(handle));
  end_burst_if_done();
}

int stream::acquire_write(size_t& handle, void** buffs, long timeout_us)
{
  clock::time_point deadline = deadline_after(timeout_us);
  return while_lent(deadline, false, true, [&](clock::time_point until) {
    void* data = nullptr;
    int index = -1;
    int n = d_stream->take_free_block(&data, &index, timeout_ms(until));
    if (n < 0)
      return failure();
    if (n == 0)
      return NOTHING;
    handle = static_cast<size_t>(index);
    lend(handle, true);
    buffs[0] = data;
    return n / static_cast<int>(ELEMENT_BYTES);
  });
}

int stream::release_write(size_t handle, size_t num_elems, int flags)
{
  // The end of a burst waits as writeStream's would, within a block's worth
  // of the bus.
  clock::time_point deadline = deadline_after(1000000);
  turn mine(*this, nullptr, false);
  if (!d_stream || d_input)
    return SOAPY_SDR_STREAM_ERROR;
  // A mistake of the caller's, not of the stream: the stream goes on.
  if (!lent(handle)) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "quarn: releaseWriteBuffer: handle %zu is not one the stream "
                   "lent; the stream goes on", handle);
    return 0;
  }
  const size_t room = static_cast<size_t>(d_block_size.load()) / ELEMENT_BYTES;
  if (num_elems > room) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "quarn: releaseWriteBuffer: %zu elements do not fit in a "
                   "buffer of %zu; buffer %zu stays lent", num_elems, room, handle);
    return 0;
  }
  lend(handle, false);
  size_t bytes = num_elems * ELEMENT_BYTES;
  bool sent = d_stream->send_block(static_cast<int>(handle), static_cast<int>(bytes));
  return written(sent ? static_cast<int>(bytes) : -1, num_elems, flags, deadline);
}

int stream::status(long timeout_us, int& flags)
{
  if (d_input)
    return SOAPY_SDR_NOT_SUPPORTED;
  std::unique_lock<std::mutex> held(d_report);
  // The underruns first, then the ends of bursts, then the failure: at
  // once the first time it is asked for, after the timeout each time after
  // that.
  if (!d_reported.wait_until(held, deadline_after(timeout_us), [this] {
        return d_published.count > d_status_told || d_bursts_played > d_bursts_told ||
               (d_published_failed && !d_status_failure_told);
      }))
    return d_published_failed ? SOAPY_SDR_STREAM_ERROR : SOAPY_SDR_TIMEOUT;
  if (d_published.count > d_status_told) {
    d_status_told++;
    return SOAPY_SDR_UNDERFLOW;
  }
  if (d_bursts_played > d_bursts_told) {
    d_bursts_told++;
    flags |= SOAPY_SDR_END_BURST;
    return 0;
  }
  d_status_failure_told = true;
  return SOAPY_SDR_STREAM_ERROR;
}

// The warning line of each gap returned so far, once the host has caught up
// after it (or the stream stops): both places, where data may be missing in
// between.  Spans that end go to the sensors too.
void stream::tell_ended(bool stopping)
{
  const char* what = d_input ? "overrun" : "underrun";
  const char* why = d_input ? "the host fell behind the board; data may be missing"
                            : "the board may have run out of data";
  bool told = false;
  quarn_stream::settled_gap g;
  while (d_stream->next_settled(&g, stopping)) {
    told = true;
    if (!g.kept)
      SoapySDR::logf(SOAPY_SDR_WARNING, "quarn: %s of the stream on endpoint %d, one of many "
                     "whose places were not kept (%s)", what, d_endpoint, why);
    else if (g.span.open())
      SoapySDR::logf(SOAPY_SDR_WARNING, "quarn: %s at byte %llu of the stream on endpoint %d, not "
                     "caught up when the stream stopped (%s from there on)", what,
                     static_cast<unsigned long long>(g.span.start), d_endpoint, why);
    else
      SoapySDR::logf(SOAPY_SDR_WARNING, "quarn: %s at byte %llu of the stream on endpoint %d, "
                     "caught up at byte %llu (%s in between)", what,
                     static_cast<unsigned long long>(g.span.start), d_endpoint,
                     static_cast<unsigned long long>(g.span.end), why);
  }
  if (told)
    publish(d_stream->gaps_met());
}

void stream::publish(const fusb_gap_spans& g)
{
  {
    std::lock_guard<std::mutex> held(d_report);
    d_published = g;
  }
  d_reported.notify_all();
}

fusb_gap_spans stream::gaps() const
{
  std::lock_guard<std::mutex> held(d_report);
  return d_published;
}

}  // namespace quarn_soapy
