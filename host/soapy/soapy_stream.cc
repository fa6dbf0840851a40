// A SoapySDR stream's state, its setup and activation, the turns its calls
// take at the library's stream, and what it tells other threads.
#include "soapy_stream_parts.h"

#include "soapy_args.h"
#include "soapy_convert.h"

#include <SoapySDR/Constants.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <stdexcept>

namespace quarn_soapy {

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
  d_bounce.assign(convert && !d_input ? static_cast<size_t>(bs) : 0, 0);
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

bool stream::active() const
{
  std::lock_guard<std::mutex> held(d_state);
  return d_active;
}

void stream::start_afresh()
{
  set_failed(false, false);
  d_carry_bytes = 0;
  d_cursor = -1;
  d_gap_due = false;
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
  drop_cursor();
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
