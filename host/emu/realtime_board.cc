#include "realtime_board.h"

#include <algorithm>
#include <climits>

namespace quarn_test {

namespace {

const uint64_t NEVER = UINT64_MAX;

// Bytes due at `rate` after `ns` nanoseconds.
uint64_t bytes_after(uint64_t rate, int64_t ns)
{
  return static_cast<uint64_t>(static_cast<long double>(rate) * ns / 1e9L);
}

// Nanoseconds that `n` bytes take at `rate`.
int64_t ns_for(uint64_t n, uint64_t rate)
{
  return static_cast<int64_t>(static_cast<long double>(n) * 1e9L / rate);
}

// The FIFO's unit: a sample, I and Q together, whatever the pattern's
// word.  A board that lost half of one would swap I and Q for the rest of
// the stream.
const uint64_t SAMPLE_BYTES = 4;

void note_place(uint64_t* places, uint64_t& count, uint64_t place)
{
  if (count < PLACES_KEPT)
    places[count] = place;
  count++;
}

// `n` bytes of the stream that never reach the host.
void lose(realtime_state& rt, uint64_t n)
{
  if (!rt.loss_open) {
    rt.loss_open = true;
    rt.loss_place = rt.delivered + rt.in_level;
    rt.loss_bytes = 0;
  }
  rt.loss_bytes += n;
}

// Produced bytes from stream byte `pos` on, into the FIFO as far as it has
// room; the rest is lost.
void offer(realtime_state& rt, uint64_t pos, uint64_t n)
{
  uint64_t m = std::min<uint64_t>(n, rt.fifo - rt.in_level);
  m -= m % SAMPLE_BYTES;
  if (m > 0) {
    stretch* last = rt.in_count ? &rt.in_fifo[(rt.in_head + rt.in_count - 1) % FIFO_STRETCHES]
                                : nullptr;
    if (last && last->start + last->length == pos)
      last->length += m;
    else if (rt.in_count < FIFO_STRETCHES)
      rt.in_fifo[(rt.in_head + rt.in_count++) % FIFO_STRETCHES] = {pos, m};
    else
      m = 0;  // a FIFO cut into more pieces than are kept loses the rest
  }
  if (m > 0) {
    rt.in_level += m;
    if (rt.loss_open) {
      note_place(rt.losses, rt.losses_count, rt.loss_place);
      rt.lost += rt.loss_bytes;
      rt.loss_open = false;
    }
  }
  if (n > m)
    lose(rt, n - m);
}

// Input produced until `until` goes into the FIFO.
void produce(shared_board& b, int64_t until)
{
  realtime_state& rt = b.rt;
  if (!rt.in_running)
    return;
  uint64_t due = bytes_after(rt.rate, until - rt.in_t0);
  due -= due % SAMPLE_BYTES;
  if (due <= rt.produced)
    return;
  uint64_t pos = rt.produced;
  rt.produced = due;
  // A packet lost inside the board: nothing the host does can show it.
  uint64_t& at = b.faults.lose_packet_at;
  if (at != NEVER && at - at % SAMPLE_BYTES + PACKET <= pos)
    at = NEVER;  // set after the stream had passed it
  if (at != NEVER && at < due) {
    uint64_t start = at - at % SAMPLE_BYTES;
    uint64_t from = std::max(pos, start), to = std::min({due, from + PACKET, start + PACKET});
    offer(rt, pos, from - pos);
    lose(rt, to - from);
    pos = to;
    if (to == start + PACKET)
      at = NEVER;
  }
  offer(rt, pos, due - pos);
}

// Output played until `until`; the board runs dry when its FIFO does.
void play(realtime_state& rt, int64_t until)
{
  if (!rt.playing)
    return;
  uint64_t due = rt.played_at_t0 + bytes_after(rt.rate, until - rt.play_t0);
  if (due <= rt.played)
    return;
  uint64_t want = due - rt.played;
  uint64_t m = std::min(want, rt.out_level);
  rt.out_level -= m;
  rt.played += m;
  if (m < want) {
    rt.playing = false;
    rt.out_dry = true;
    rt.dry_place = rt.played;
  }
}

// What the bus moves in `dt`: a packet's worth at most each way, from the
// FIFO into the pending input transfers and from the pending output
// transfers into the FIFO, each in order.
void bus(shared_board& b, int64_t dt, unsigned sharing, const std::vector<transfer*>& in,
         size_t& in_at, const std::vector<transfer*>& out, size_t& out_at,
         received_log& received)
{
  realtime_state& rt = b.rt;
  const uint64_t unit = 1000000000ull * std::max(1u, sharing);
  const uint64_t carried = rt.bus_remainder + rt.bus * static_cast<uint64_t>(dt);
  const uint64_t credit = carried / unit;
  rt.bus_remainder = carried % unit;
  rt.in_credit = std::min<uint64_t>(rt.in_credit + credit, PACKET);
  while (in_at < in.size() && rt.in_level > 0 && rt.in_credit >= SAMPLE_BYTES) {
    transfer& u = *in[in_at];
    stretch& f = rt.in_fifo[rt.in_head];
    uint64_t m = std::min({f.length, rt.in_credit - rt.in_credit % SAMPLE_BYTES,
                           static_cast<uint64_t>(u.length - u.filled)});
    if (u.buf)
      fill_stream(b, f.start, u.buf + u.filled, static_cast<size_t>(m));
    u.filled += static_cast<int>(m);
    f.start += m, f.length -= m;
    if (f.length == 0) {
      rt.in_head = (rt.in_head + 1) % FIFO_STRETCHES;
      rt.in_count--;
    }
    rt.in_level -= m;
    rt.in_credit -= m;
    rt.delivered += m;
    if (u.filled == u.length) {
      u.done = true;
      in_at++;
    }
  }
  rt.out_credit = std::min<uint64_t>(rt.out_credit + credit, PACKET);
  while (out_at < out.size() && rt.out_level < rt.fifo && rt.out_credit > 0) {
    transfer& u = *out[out_at];
    uint64_t m = std::min({rt.fifo - rt.out_level, rt.out_credit,
                           static_cast<uint64_t>(u.length - u.filled)});
    u.filled += static_cast<int>(m);
    rt.out_level += m;
    rt.out_credit -= m;
    if (u.filled == u.length) {
      u.done = true;
      if (u.buf)
        received.append(u.buf, static_cast<size_t>(u.length));
      out_at++;
    }
  }
}

// Playing starts once the FIFO is full, or once no more data has come for
// as long as a full FIFO would play.
void maybe_play(realtime_state& rt, bool more_pending)
{
  if (rt.playing || rt.out_level == 0)
    return;
  if (rt.out_level < rt.fifo && (more_pending || rt.sim_ns - rt.out_last_ns < ns_for(rt.fifo, rt.rate)))
    return;
  if (rt.out_dry) {
    note_place(rt.dry_spells, rt.dry_count, rt.dry_place);
    rt.out_dry = false;
  }
  rt.playing = true;
  rt.play_t0 = rt.sim_ns;
  rt.played_at_t0 = rt.played;
}

}  // namespace

void realtime_set(shared_board& b, uint64_t rate, uint64_t fifo, uint64_t bus)
{
  realtime_state& rt = b.rt;
  rt.rate = rate;
  rt.fifo = fifo;
  rt.bus = bus;
  rt.packet_ns = bus ? static_cast<int64_t>(PACKET * 1000000000 / bus) : 0;
  rt.sim_ns = 0;
  rt.bus_remainder = 0;
}

void realtime_submitted(shared_board& b, bool input)
{
  realtime_state& rt = b.rt;
  if (input && !rt.in_running) {
    rt.in_running = true;
    rt.in_t0 = rt.sim_ns;
  }
  if (!input)
    rt.out_last_ns = rt.sim_ns;
}

void realtime_own_bus(shared_board& b, bool own)
{
  b.rt.own_bus = own;
}

namespace {

// Counts the board's directions that have transfers pending; the bus's
// time goes to them all alike.  Returns how many share it.
unsigned share_bus(realtime_state& rt, unsigned users, uint32_t* streaming)
{
  auto count = [](unsigned u) { return (u & 1) + (u >> 1 & 1); };
  if (rt.own_bus || !streaming) {
    rt.users = users;
    return count(users);
  }
  int change = static_cast<int>(count(users)) - static_cast<int>(count(rt.users));
  rt.users = users;
  uint32_t n = change ? __atomic_add_fetch(streaming, static_cast<uint32_t>(change), __ATOMIC_RELAXED)
                      : __atomic_load_n(streaming, __ATOMIC_RELAXED);
  return n;
}

}  // namespace

void realtime_advance(shared_board& b, int64_t now, const std::vector<transfer*>& in,
                      const std::vector<transfer*>& out, received_log& received,
                      uint32_t* streaming)
{
  realtime_state& rt = b.rt;
  if (rt.rate == 0)
    return;
  if (rt.sim_ns == 0)
    rt.sim_ns = now;
  size_t in_at = 0, out_at = 0;
  while (rt.sim_ns < now && !b.gone) {
    // Packet by packet while the bus has work, else in one step.
    unsigned users = (rt.in_running && in_at < in.size() ? 1u : 0u) | (out_at < out.size() ? 2u : 0u);
    unsigned sharing = share_bus(rt, users, streaming);
    int64_t next = users ? std::min(now, rt.sim_ns + rt.packet_ns) : now;
    // The bus first: data crosses it while the board makes more, so a full
    // FIFO that a transfer now drains faster than the board fills it loses
    // nothing, however short the steps.
    if (users)
      bus(b, next - rt.sim_ns, sharing, in, in_at, out, out_at, received);
    produce(b, next);
    play(rt, next);
    rt.sim_ns = next;
    maybe_play(rt, out_at < out.size());
    // A board that plays its output back on its input hears the first of
    // it from here on.
    if (b.stream == stream_kind::loopback && rt.playing && !b.signal.heard) {
      b.signal.heard = true;
      b.signal.heard_from = rt.produced;
    }
  }
  rt.sim_ns = std::max(rt.sim_ns, now);
  unsigned users = (rt.in_running && in_at < in.size() ? 1u : 0u) | (out_at < out.size() ? 2u : 0u);
  share_bus(rt, b.gone ? 0u : users, streaming);
}

int64_t realtime_next_completion(const shared_board& b, const std::vector<transfer*>& in,
                                 const std::vector<transfer*>& out)
{
  const realtime_state& rt = b.rt;
  if (rt.rate == 0 || rt.bus == 0)
    return INT64_MAX;
  int64_t soonest = INT64_MAX;
  if (!in.empty() && rt.in_running) {
    // The bus brings what the FIFO holds, then what the board makes.
    uint64_t left = static_cast<uint64_t>(in[0]->length - in[0]->filled);
    int64_t t = ns_for(left, rt.bus);
    if (left > rt.in_level)
      t = std::max(t, ns_for(left - rt.in_level, rt.rate));
    soonest = std::min(soonest, rt.sim_ns + t + rt.packet_ns);
  }
  if (!out.empty()) {
    // The board takes what its FIFO has room for, then as fast as it plays.
    uint64_t left = static_cast<uint64_t>(out[0]->length - out[0]->filled);
    uint64_t room = rt.fifo - rt.out_level;
    int64_t t = ns_for(left, rt.bus);
    if (left > room)
      t = std::max(t, ns_for(room, rt.bus) + ns_for(left - room, rt.rate));
    soonest = std::min(soonest, rt.sim_ns + t + rt.packet_ns);
  }
  return soonest;
}

realtime_report realtime_report_of(const shared_board& b)
{
  const realtime_state& rt = b.rt;
  realtime_report r;
  r.produced = rt.produced;
  r.delivered = rt.delivered;
  r.lost = rt.lost;
  r.played = rt.played;
  r.losses.assign(rt.losses, rt.losses + std::min<uint64_t>(rt.losses_count, PLACES_KEPT));
  r.hole_count = rt.losses_count;
  r.dry_spells.assign(rt.dry_spells, rt.dry_spells + std::min<uint64_t>(rt.dry_count, PLACES_KEPT));
  r.dry_count = rt.dry_count;
  return r;
}

}  // namespace quarn_test
