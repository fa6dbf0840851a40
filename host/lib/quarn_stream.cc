/*
 * Wraps one endpoint handle as a stream that is read or written by length or by whole blocks, and
 * works gaps into the results of the receive calls. A receive call by length is cut short at the
 * next gap not yet met; a call that stands at the gap returns GAP once and counts it in d_met, so
 * that the next call goes past it. Bytes are counted only after the handle has given or accepted
 * them.
 */
#include <quarn/quarn_stream.h>

#include <algorithm>
#include <climits>

int quarn_stream::default_block_size()
{
  return fusb_sysconfig::max_block_size();
}

int quarn_stream::default_nblocks(int block_size)
{
  // At least one block: a default buffer of 16384 bytes in blocks of 65536 would divide to 0. A
  // size of 0 or less also gives 1, which keeps it out of the division.
  return block_size > 0 ? std::max(1, fusb_sysconfig::default_buffer_size() / block_size) : 1;
}

std::unique_ptr<quarn_stream> quarn_stream::make(fusb_devhandle& dev, bool input, int endpoint,
                                                 int block_size, int nblocks, std::string* why)
{
  if (endpoint == 0)
    endpoint = input ? RX_ENDPOINT : TX_ENDPOINT;
  if (block_size == 0)
    block_size = default_block_size();
  if (nblocks == 0)
    nblocks = default_nblocks(block_size);
  // *why is written on success too, as an empty text. A null result with an empty *why therefore
  // means that the handle could not be made, not that the numbers were refused.
  std::string refused = fusb_sysconfig::check_stream(endpoint, block_size, nblocks);
  if (why)
    *why = refused;
  if (!refused.empty())
    return nullptr;
  std::unique_ptr<fusb_ephandle> ep(dev.make_ephandle(endpoint, input, block_size, nblocks));
  if (!ep)
    return nullptr;
  return std::make_unique<quarn_stream>(std::move(ep), input, endpoint);
}

quarn_stream::quarn_stream(std::unique_ptr<fusb_ephandle> ep, bool input, int endpoint)
  : d_ep(std::move(ep)), d_input(input), d_endpoint(endpoint)
{
}

quarn_stream::~quarn_stream() = default;  // the handle's destructor stops it

int quarn_stream::block_size() const
{
  return d_ep->block_size();
}

bool quarn_stream::start()
{
  return d_ep->start();
}

bool quarn_stream::stop()
{
  return d_ep->stop();
}

int quarn_stream::error() const
{
  return fusb_sysconfig::stream_error(d_ep.get());
}

// How many of `nbytes` lie before the next gap not yet met: 0 when a read
// is at it.  The library never places a gap before what it has given.
int quarn_stream::room_before_gap(int nbytes) const
{
  // With 1000 bytes read and the next gap at 1600, a request for 4096 becomes 600; at 1600 read it
  // becomes 0.
  const uint64_t given = bytes_read();
  const uint64_t place = fusb_sysconfig::stream_gap_spans(d_ep.get()).place_of(d_met, given);
  if (place == UINT64_MAX)
    return nbytes;
  return place <= given ? 0 : static_cast<int>(std::min<uint64_t>(place - given, nbytes));
}

bool quarn_stream::at_gap() const
{
  return d_input && room_before_gap(1) == 0;
}

// What a read that gave `n` returns: GAP in place of nothing when it
// stopped at a gap (found before the call or during it).
int quarn_stream::gap_or(int n)
{
  // Data goes before a gap: a call that gave bytes returns them, and the gap is left to the next
  // call. A negative n is returned as it is and leaves the gap unmet.
  if (n > 0)
    d_given.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  if (n != 0 || !at_gap())
    return n;
  d_met.fetch_add(1, std::memory_order_relaxed);
  return GAP;
}

int quarn_stream::read(void* buffer, int nbytes, int timeout_ms)
{
  int room = room_before_gap(nbytes);
  if (room == 0 && nbytes > 0)
    return gap_or(0);
  return gap_or(fusb_sysconfig::read_some(d_ep.get(), buffer, room, timeout_ms));
}

int quarn_stream::read_in_place(const void** data, int nbytes, int timeout_ms)
{
  *data = nullptr;
  int room = room_before_gap(nbytes);
  if (room == 0 && nbytes > 0)
    return gap_or(0);
  return gap_or(fusb_sysconfig::read_in_place(d_ep.get(), data, room, timeout_ms));
}

int quarn_stream::take_block(const void** data, int* index, int timeout_ms)
{
  *data = nullptr;
  *index = -1;
  // Gaps begin where a block does.
  if (at_gap())
    return gap_or(0);
  return gap_or(fusb_sysconfig::take_block(d_ep.get(), data, index, timeout_ms));
}

void quarn_stream::give_block(int index)
{
  fusb_sysconfig::give_block(d_ep.get(), index);
}

void* quarn_stream::block_buffer(int index)
{
  return fusb_sysconfig::block_buffer(d_ep.get(), index);
}

int quarn_stream::write(const void* buffer, int nbytes, int timeout_ms)
{
  int n = fusb_sysconfig::write_some(d_ep.get(), buffer, nbytes, timeout_ms);
  if (n > 0)
    d_written.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  return n;
}

int quarn_stream::take_free_block(void** data, int* index, int timeout_ms)
{
  return fusb_sysconfig::take_free_block(d_ep.get(), data, index, timeout_ms);
}

bool quarn_stream::send_block(int index, int nbytes)
{
  if (!fusb_sysconfig::send_block(d_ep.get(), index, nbytes))
    return false;
  // Only a block that was accepted counts, and a negative length counts as nothing.
  d_written.fetch_add(static_cast<uint64_t>(std::max(nbytes, 0)), std::memory_order_relaxed);
  return true;
}

bool quarn_stream::flush(int timeout_ms)
{
  return fusb_sysconfig::wait_for_completion(d_ep.get(), timeout_ms);
}

uint64_t quarn_stream::bytes_moved() const
{
  return fusb_sysconfig::stream_bytes(d_ep.get());
}

uint64_t quarn_stream::bytes_not_sent() const
{
  // The two counts are read one after the other, so taken can be ahead of written; without the
  // test the unsigned difference would wrap.
  uint64_t written = bytes_written(), taken = bytes_moved();
  return written > taken ? written - taken : 0;
}

fusb_gap_spans quarn_stream::gaps_met() const
{
  fusb_gap_spans g = fusb_sysconfig::stream_gap_spans(d_ep.get());
  // A reader sees only the gaps it has been told of through GAP, even if the handle knows later
  // ones.
  return d_input ? g.first(d_met.load(std::memory_order_relaxed)) : g;
}

// Hands out each gap once, in order, and stops at the first that is not settled, so later ones
// wait behind it. A gap whose span is no longer held still comes out, with kept false and a
// placeholder span from 0 with no end.
bool quarn_stream::next_settled(settled_gap* out, bool stream_over)
{
  fusb_gap_spans g = gaps_met();
  if (d_settled >= g.count || !g.settled(d_settled, stream_over))
    return false;
  const fusb_gap_span* s = g.span(d_settled);
  out->index = d_settled++;
  out->kept = s != nullptr;
  out->span = s ? *s : fusb_gap_span{0, fusb_gap_span::OPEN};
  return true;
}
