/**
 * @file
 * Fast-USB streaming interfaces: a device handle on an open libusb handle
 * makes endpoint handles, each one stream on one endpoint in one direction,
 * cut into blocks of a fixed size.  The libusb-1.0 back end does the
 * transport; fusb_sysconfig makes its device handle and gives the sizes.
 *
 * @par Threads
 * The library starts no thread and takes no lock of its own; libusb events
 * are handled inside read, write, wait_for_completion and stop, on the
 * calling thread.
 * - One endpoint handle is used by one thread at a time: its calls, and
 *   its deletion, never overlap.
 * - Different endpoint handles may be used by different threads at the
 *   same time, whether they are on one board (receive and transmit at
 *   once) or on several boards, and whether or not they share a libusb
 *   context.  On a shared context, whichever thread is handling events runs
 *   the completions of every handle.  The library's calls never hold
 *   libusb's events lock while they sleep: they sleep on the context's
 *   descriptors (libusb_get_pollfds), then handle what has come without
 *   waiting, and a completion that another thread hands over wakes the
 *   handle's own thread.  A thread of the application that handles events
 *   (libusb_handle_events, or libusb_lock_events) may share the context:
 *   libusb wakes the library's threads when it releases the lock.  While
 *   such a thread holds the lock, the library cannot tell as often that a
 *   transfer was still pending, and reports more gaps where the board may
 *   have lost nothing (never fewer where it did).  Other libusb calls on
 *   the context (write_cmd, libusb's own synchronous calls) may run in
 *   other threads too: they all follow libusb's event-lock rules.
 * - A device handle may be used from any thread; make_ephandle calls may
 *   overlap.  An endpoint handle does not use its device handle once made.
 * - The libusb handle and its context must stay open until every endpoint
 *   handle on them has been deleted: closing the handle or ending the
 *   context while another thread streams on it is not allowed.
 */
#ifndef INCLUDED_QUARN_FUSB_H
#define INCLUDED_QUARN_FUSB_H

#include <quarn/quarn_export.h>

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class fusb_ephandle;

/**
 * Where a stream may have lost data because the host fell behind a board
 * that streams in real time, as fusb_sysconfig::stream_gaps() reports it.
 *
 * An input stream can lose data only while none of its transfers is
 * pending: the board then has nowhere to put what it produces but its own
 * buffer.  A block submitted again after such a moment starts an overrun.
 * An output stream can run dry only while none of its transfers is pending:
 * more data submitted after every output transfer had completed starts an
 * underrun.  Either lasts until the host has caught up with the board (it
 * has handled every completion while transfers of the stream were still
 * pending); submissions that find nothing in flight meanwhile belong to
 * it, so a host that stays behind counts one, and the place where it
 * ended (fusb_gap_span) says how far it reached.  Neither is counted for
 * the first submission of an input stream after start() (a submission
 * after it is checked as any other: a board that fills the first blocks
 * before the rest go out may lose data), for output those of the first
 * write (since a board fills its own buffer before it plays), for anything
 * after stop(), or for output that ran out at wait_for_completion(), which
 * ends output on purpose (the next write starts it again).
 *
 * A place is a byte offset in the stream: the bytes received (input) or
 * handed to the board (output) before the gap, since the handle was made.
 * It is where the gap begins at the earliest: the board's own buffer may
 * carry the stream on for a while past it.  A board whose rate is above
 * what the bus carries loses data with transfers pending, which the host
 * cannot see; the stream's throughput tells.
 */
struct fusb_gaps {
  uint64_t count = 0;  ///< overruns (input) or underruns (output) so far
  /**
   * Their places, in stream order: the first one, then the most recent
   * ones (up to fusb_gaps::RECENT).  When `count` is larger than
   * places.size(), those between places[0] and places[1] are not kept.
   */
  std::vector<uint64_t> places;
  static const int RECENT = 16;  ///< how many of the most recent places are kept

  /**
   * The gaps placed before byte `end` of the stream: those that a reader
   * who has had `end` bytes, or a writer who has handed over that many, has
   * met.  A gap at or past `end` has cost nothing yet, and costs nothing if
   * the stream ends there.  Gaps whose places were not kept are counted
   * only when every one of them must lie before `end` (the kept place after
   * them does).
   */
  fusb_gaps before(uint64_t end) const;
};

inline fusb_gaps fusb_gaps::before(uint64_t end) const
{
  fusb_gaps g;
  size_t due = 0;  // places[1..] are gaps count - (places.size() - 1) onwards
  while (due < places.size() && places[due] < end)
    due++;
  if (due == 0)
    return g;
  g.places.assign(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(due));
  g.count = due == 1 ? 1 : count - (places.size() - due);
  return g;
}

/**
 * One gap with both of its places, as fusb_sysconfig::stream_gap_spans()
 * gives it.  Data may be missing only between `start` and `end`: from the
 * moment the host fell behind the board until it had caught up (it had
 * handled every completion with transfers of the stream still pending),
 * every moment without a pending transfer belongs to this gap, and after
 * it the board had transfers to put its data into until the next gap.  A
 * host that stays behind for a while has one gap with a long span.
 */
struct fusb_gap_span {
  uint64_t start;  ///< the bytes of the stream before the gap (its place in fusb_gaps)
  /**
   * The bytes of the stream (received, or handed to the board) when the
   * host had caught up; OPEN while it has not.  The board's own buffer may
   * carry a loss up to its size past either place.
   */
  uint64_t end;
  static constexpr uint64_t OPEN = UINT64_MAX;  ///< `end` of a gap that has not ended
  /** Whether the host has not caught up since this gap began. */
  bool open() const { return end == OPEN; }
  /** Both places the same. */
  bool operator==(const fusb_gap_span& o) const { return start == o.start && end == o.end; }
};

/**
 * The gaps of a stream with their spans: fusb_gaps with the place where
 * each ended beside the place where it began.
 */
struct fusb_gap_spans {
  uint64_t count = 0;  ///< overruns (input) or underruns (output) so far
  /**
   * Their spans, in stream order: the first one, then the most recent ones
   * (up to fusb_gaps::RECENT), as fusb_gaps keeps their places.  Only the
   * last one may be open, but for a gap left open by stop(): a stream
   * started again counts anew.
   */
  std::vector<fusb_gap_span> spans;

  /**
   * The gaps that began before byte `end` of the stream, as
   * fusb_gaps::before() counts them; their spans may reach past `end`.
   */
  fusb_gap_spans before(uint64_t end) const;
  /** The first `n` gaps: those of a reader who has been told of `n`. */
  fusb_gap_spans first(uint64_t n) const;
  /** The span of gap `k` (0 is the first), or null when it was not kept. */
  const fusb_gap_span* span(uint64_t k) const;
  /** The same gaps in the form of fusb_gaps: their starts. */
  fusb_gaps starts() const;
  /**
   * Where gap `k` begins for a reader at byte `at` who has been told of
   * the gaps before it: its start, or `at` when its place was not kept
   * (it lay before the kept gap after it, so the reader has met it
   * already); UINT64_MAX when there is no gap `k` (yet).
   */
  uint64_t place_of(uint64_t k, uint64_t at) const;
  /**
   * Whether all there is to tell of gap `k` is known: the host has caught
   * up after it, or its place was not kept (nothing more comes of it), or,
   * with `stream_over`, the stream has ended and so has any gap.
   */
  bool settled(uint64_t k, bool stream_over) const;
};

inline const fusb_gap_span* fusb_gap_spans::span(uint64_t k) const
{
  if (k >= count || spans.empty())
    return nullptr;
  if (k == 0)
    return &spans[0];
  uint64_t latest_from = count - (spans.size() - 1);  // spans[1..] are these on
  return k >= latest_from ? &spans[1 + (k - latest_from)] : nullptr;
}

inline uint64_t fusb_gap_spans::place_of(uint64_t k, uint64_t at) const
{
  if (k >= count)
    return UINT64_MAX;
  const fusb_gap_span* s = span(k);
  return s ? s->start : at;
}

inline bool fusb_gap_spans::settled(uint64_t k, bool stream_over) const
{
  const fusb_gap_span* s = span(k);
  return stream_over || !s || !s->open();
}

inline fusb_gap_spans fusb_gap_spans::first(uint64_t n) const
{
  fusb_gap_spans g;
  g.count = n < count ? n : count;
  uint64_t latest_from = count - (spans.size() - 1);  // spans[1..] are these on
  for (size_t i = 0; i < spans.size() && (i == 0 ? 0 : latest_from + i - 1) < g.count; i++)
    g.spans.push_back(spans[i]);
  return g;
}

inline fusb_gaps fusb_gap_spans::starts() const
{
  fusb_gaps g;
  g.count = count;
  for (const fusb_gap_span& s : spans)
    g.places.push_back(s.start);
  return g;
}

inline fusb_gap_spans fusb_gap_spans::before(uint64_t end) const
{
  fusb_gaps kept = starts().before(end);
  fusb_gap_spans g;
  g.count = kept.count;
  g.spans.assign(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(kept.places.size()));
  return g;
}

/** A fast-USB device handle: makes one endpoint handle per stream. */
class QUARN_API fusb_devhandle {
private:
  fusb_devhandle(const fusb_devhandle&);
  fusb_devhandle& operator=(const fusb_devhandle&);

protected:
  libusb_device_handle* d_udh;  ///< the open libusb handle; the caller's

public:
  /**
   * `udh` stays the caller's: it must stay open while this handle and its
   * endpoint handles are in use, and nothing here closes it.
   */
  fusb_devhandle(libusb_device_handle* udh);
  /** Leaves the libusb handle open and no endpoint handle is touched. */
  virtual ~fusb_devhandle();

  /**
   * A new endpoint handle for endpoint number `endpoint` (1..15), input
   * (device to host) when `input_p`, with `nblocks` blocks of `block_size`
   * bytes.  The caller owns it and deletes it before closing the libusb
   * handle.  Null, with a line on standard error, when the back end cannot
   * make it.
   */
  virtual fusb_ephandle* make_ephandle(int endpoint, bool input_p, int block_size,
                                       int nblocks) = 0;

  /** The libusb handle given to the constructor. */
  libusb_device_handle* get_usb_dev_handle() const { return d_udh; }
};

/** A fast-USB endpoint handle: one stream on one endpoint in one direction. */
class QUARN_API fusb_ephandle {
private:
  fusb_ephandle(const fusb_ephandle&);
  fusb_ephandle& operator=(const fusb_ephandle&);

protected:
  int d_endpoint;    ///< the endpoint number
  bool d_input_p;    ///< true for an input endpoint (board to host)
  int d_block_size;  ///< bytes in one block
  int d_nblocks;     ///< number of blocks
  bool d_started;    ///< whether the stream has been started

public:
  /** Stores the four values, unchecked; the stream is not started. */
  fusb_ephandle(int endpoint, bool input_p, int block_size, int nblocks);
  /** The back end's destructor stops a running stream. */
  virtual ~fusb_ephandle();

  /** Starts the stream; true when it runs. */
  virtual bool start() = 0;
  /**
   * Stops the stream; returns once nothing is in flight, or false when
   * transfers have not come back within a bounded time.
   */
  virtual bool stop() = 0;
  /** Output: queues `nbytes` from `buffer`; the bytes accepted, or -1. */
  virtual int write(const void* buffer, int nbytes) = 0;
  /** Input: the next stream bytes into `buffer`; the bytes copied, or -1. */
  virtual int read(void* buffer, int nbytes) = 0;
  /**
   * Output: sends what is queued and waits until it has been sent, or
   * until it is plain that it will not be (the stream has then failed).
   */
  virtual void wait_for_completion() = 0;

  /** The block size given to the constructor. */
  int block_size() { return d_block_size; }
};

/**
 * The libusb-1.0 system configuration: makes the device handle and gives
 * the block and buffer sizes that go with it.
 */
class QUARN_API fusb_sysconfig {
public:
  /**
   * A new libusb-1.0 device handle on `udh`, whose events are handled on
   * `ctx`, the context `udh` was opened in; the caller owns it.  Never
   * null.
   */
  static fusb_devhandle* make_devhandle(libusb_device_handle* udh, libusb_context* ctx);

  /** The largest block size: 16384 bytes. */
  static int max_block_size();
  /** The default block size: 4096 bytes. */
  static int default_block_size();
  /** The default size of all blocks together: 1 MiB. */
  static int default_buffer_size();

  /**
   * The rule make_ephandle applies, for checking a stream's settings before
   * any board is opened: empty when `nblocks` blocks of `block_size` bytes
   * can stream on endpoint number `endpoint`, else why not, for example
   * "block size 1000 is not a multiple of 512 from 512 to 16384".  The
   * endpoint is 1..15, a block a multiple of 512 bytes up to
   * max_block_size(), the blocks 1 to 16384 (all of them are allocated
   * when the stream is made), and all blocks together, with the 512 bytes the
   * kernel keeps beside each transfer, at most the usbfs memory that the
   * kernel has for the transfers of every process together, as it stands
   * now (/sys/module/usbcore/parameters/usbfs_memory_mb, 16 MiB by default
   * and when it cannot be read; 0 there is no limit).  A refusal of the
   * size says how to raise the limit.  Streams that together need more
   * than is left fail to start, with a line that says the same.
   */
  static std::string check_stream(int endpoint, int block_size, int nblocks);

  /**
   * Why the stream of `ep` failed, as a libusb_error code: LIBUSB_ERROR_PIPE
   * for a stall, LIBUSB_ERROR_NO_DEVICE after an unplug, LIBUSB_ERROR_TIMEOUT
   * when output stopped moving, and so on; 0 while it has not failed (and
   * for an endpoint handle of another back end).  A new start clears it.
   */
  static int stream_error(const fusb_ephandle* ep);

  /**
   * The overruns of input stream `ep`, or the underruns of output stream
   * `ep`, with their places (see fusb_gaps); none for an endpoint handle of
   * another back end.  It makes no system call, and it may be called from
   * any thread while another uses `ep`: the count is exact, and the places
   * are those recorded so far.
   */
  static fusb_gaps stream_gaps(const fusb_ephandle* ep);

  /**
   * stream_gaps() with each gap's end beside its start (fusb_gap_span): the
   * count, and the spans of one moment.  Any thread may ask, as for
   * stream_gaps().
   */
  static fusb_gap_spans stream_gap_spans(const fusb_ephandle* ep);

  /**
   * The bytes that have crossed the bus on `ep` since it was made, as its
   * completed (and cancelled) transfers report them: for input, the bytes
   * received, read or not; for output, the bytes the board has taken, which
   * after a failure may be fewer than those written.  0 for an endpoint
   * handle of another back end.  Like stream_gaps(), it makes no system
   * call and any thread may ask.
   */
  static uint64_t stream_bytes(const fusb_ephandle* ep);

  /**
   * Input: ep->read() for callers with a deadline.  It copies into
   * `buffer` (at most `nbytes`) what has come, waiting at most `timeout_ms`
   * (0: not at all) while nothing has, and never for more once it has
   * copied some.  0 when nothing came in time, with the stream still
   * running; -1 once the stream has failed and every byte received before
   * the failure has been read.  It returns early (perhaps with 0) where it
   * finds a gap that begins at the bytes it would give next, so that a
   * caller who asks for the gaps after each call learns of it before the
   * bytes behind it.  For a handle of another back end, ep->read().
   */
  static int read_some(fusb_ephandle* ep, void* buffer, int nbytes, int timeout_ms);

  /**
   * Input: read_some() without the copy, for callers that pass the bytes
   * on (to a file, a pipe, a converter).  *data points at the next stream
   * bytes, at most `nbytes` of them, where they are in the stream's own
   * blocks (one, or several that lie one after another); they stay valid
   * until the next call on `ep`, which gives those blocks back to the
   * board.  At most half the blocks (one at least) are lent at a time.
   * The bytes given, 0 when none came within `timeout_ms`, -1 once the
   * stream has failed and every byte received before the failure has been
   * given.  It returns early at a gap, as read_some() does.  For a handle
   * of another back end, -1.
   */
  static int read_in_place(fusb_ephandle* ep, const void** data, int nbytes, int timeout_ms);

  /**
   * Input: the stream's next block, lent until give_block(): *data points
   * at its bytes (from where reads left off) and *index names the block
   * (0 to nblocks - 1, as block_buffer() takes it).  Any number of blocks
   * may be lent at once, up to half of them (one at least), in stream
   * order; reads and read_in_place() go on after them.  The bytes given, 0
   * when none came within `timeout_ms` or half the blocks are lent, -1
   * once the stream has failed and every byte before the failure has been
   * given; 0 too, the block not lent, where a gap is found that begins at
   * it (asked again, it lends it).  stop() takes every lent block back.  For
   * a handle of another back end, -1.
   */
  static int take_block(fusb_ephandle* ep, const void** data, int* index, int timeout_ms);

  /**
   * A block that take_block() or take_free_block() lent goes back: input to
   * the board, to be filled again; output unsent.
   */
  static void give_block(fusb_ephandle* ep, int index);

  /**
   * Output: a free block, lent until send_block() or give_block(): *data
   * points at its block_size() bytes and *index names it.  What write()
   * has queued in a block goes out first.  block_size(), 0 when no block
   * came free within `timeout_ms` (or every block is lent), -1 once the
   * stream has failed.  For a handle of another back end, -1.
   */
  static int take_free_block(fusb_ephandle* ep, void** data, int* index, int timeout_ms);

  /**
   * Output: the first `nbytes` (up to block_size()) of a block that
   * take_free_block() lent go out, after what went before; 0 gives the
   * block back unsent.  False once the stream has failed, or for a block
   * that is not lent.
   */
  static bool send_block(fusb_ephandle* ep, int index, int nbytes);

  /**
   * Where block `index` of the stream lies (block_size() bytes), from the
   * handle's making to its end; null for an index out of range or a handle
   * of another back end.
   */
  static void* block_buffer(fusb_ephandle* ep, int index);

  /**
   * Output: ep->write() for callers with a deadline.  It queues what fits
   * in the blocks free now, waiting at most `timeout_ms` (0: not at all)
   * while there is no room: the bytes accepted, 0 when no room came in
   * time, -1 once the stream has failed.  For a handle of another back
   * end, ep->write().
   */
  static int write_some(fusb_ephandle* ep, const void* buffer, int nbytes, int timeout_ms);

  /**
   * Output: ep->wait_for_completion() that waits at most `timeout_ms`.
   * True once every byte queued has gone; false while some is still going
   * out (it goes on) or when the stream has failed (stream_error() says).
   * Output ends here either way: the board running out of data after it
   * is no underrun.  For a handle of another back end,
   * ep->wait_for_completion(), true.
   */
  static bool wait_for_completion(fusb_ephandle* ep, int timeout_ms);

  /**
   * The most bytes a second that one bulk endpoint moves at `speed` (enum
   * libusb_speed): 53248000 at high speed, 13 packets of 512 bytes in
   * each microframe.  An unknown speed counts as the fastest.
   */
  static int64_t max_bulk_rate(int speed);
};

#endif
