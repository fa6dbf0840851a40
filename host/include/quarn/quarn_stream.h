/**
 * @file
 * quarn_stream: one stream of a board, on top of an endpoint handle
 * (fusb.h), with the rules every program that streams keeps: the board's
 * endpoints and the default sizes; reads that never give the bytes behind
 * a gap before the gap itself, in three forms (a copy, the bytes in place,
 * a whole block lent); writes, lending and the final flush, with the bytes
 * that were not sent; each gap that the program has met told once, with
 * both of its places, once all there is to tell of it is known.  The
 * tools, the Python module and the SoapySDR module are built on it.
 *
 * @par Threads
 * One thread at a time uses a stream, as its endpoint handle; gaps(),
 * gaps_met() and the byte counts may be asked from any thread meanwhile.
 */
#ifndef INCLUDED_QUARN_QUARN_STREAM_H
#define INCLUDED_QUARN_QUARN_STREAM_H

#include <quarn/fusb.h>
#include <quarn/quarn_export.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

/** One stream of a board: see quarn_stream.h. */
class QUARN_API quarn_stream {
public:
  static constexpr int RX_ENDPOINT = 6;  ///< the board's input endpoint: what it receives
  static constexpr int TX_ENDPOINT = 2;  ///< its output endpoint: what it transmits
  /**
   * What a read returns when the next byte it would give is where a gap
   * begins that it has not yet returned: every byte before the gap has
   * been given, the gap now counts as met (gaps_met()), and the next read
   * goes on after it.  Each gap is returned once.
   */
  static constexpr int GAP = -2;

  /**
   * The default block size: the largest (fusb_sysconfig::max_block_size()),
   * which at 40 MB/s costs a third of the CPU per byte of 4096-byte blocks.
   */
  static int default_block_size();
  /**
   * The default number of blocks of `block_size` bytes: those of
   * fusb_sysconfig::default_buffer_size() (1 MiB), one at least.
   */
  static int default_nblocks(int block_size);

  /**
   * A new stream on the board of `dev`, not started: input when `input`,
   * on `endpoint` (0: RX_ENDPOINT or TX_ENDPOINT), in `nblocks` blocks of
   * `block_size` bytes (0: the defaults).  Null when the settings cannot
   * stream (fusb_sysconfig::check_stream says why, in `*why` when given)
   * or the back end cannot make the handle (it has logged why).
   */
  static std::unique_ptr<quarn_stream> make(fusb_devhandle& dev, bool input, int endpoint = 0,
                                            int block_size = 0, int nblocks = 0,
                                            std::string* why = nullptr);
  /** A stream on `ep`, made with `input` and `endpoint`; it owns `ep`. */
  quarn_stream(std::unique_ptr<fusb_ephandle> ep, bool input, int endpoint);
  /** Stops the stream and deletes its endpoint handle. */
  ~quarn_stream();
  quarn_stream(const quarn_stream&) = delete;             ///< one owner
  quarn_stream& operator=(const quarn_stream&) = delete;  ///< one owner

  /** The endpoint handle, for what only it offers. */
  fusb_ephandle& handle() { return *d_ep; }
  /** Whether the stream is input (the board's samples). */
  bool input() const { return d_input; }
  /** The endpoint number it streams on. */
  int endpoint() const { return d_endpoint; }
  /** The bytes in each of its blocks. */
  int block_size() const;

  /** fusb_ephandle::start(). */
  bool start();
  /** fusb_ephandle::stop(): nothing queued goes out any more. */
  bool stop();
  /** fusb_sysconfig::stream_error(): 0 while the stream has not failed. */
  int error() const;
  /**
   * The bytes that have crossed the bus (fusb_sysconfig::stream_bytes()):
   * received, read or not; or taken by the board.
   */
  uint64_t bytes_moved() const;

  /** @name Input
   * Each returns the bytes given, 0 when none came within `timeout_ms`
   * (0: no wait at all), -1 once the stream has failed and every byte
   * before the failure has been given, or GAP.
   * @{ */
  /** Copies what has come into `buffer`, at most `nbytes` (read_some()). */
  int read(void* buffer, int nbytes, int timeout_ms);
  /**
   * Points `*data` at what has come, at most `nbytes`, in the stream's
   * own blocks until the next call (fusb_sysconfig::read_in_place()).
   */
  int read_in_place(const void** data, int nbytes, int timeout_ms);
  /**
   * Lends the next block (fusb_sysconfig::take_block()), 0 too while half
   * the blocks are lent; it goes back with give_block().
   */
  int take_block(const void** data, int* index, int timeout_ms);
  /** Gives a block lent by take_block() or take_free_block() back. */
  void give_block(int index);
  /** Where block `index` lies (fusb_sysconfig::block_buffer()). */
  void* block_buffer(int index);
  /** Whether the next read would return GAP, without meeting the gap. */
  bool at_gap() const;
  /** The bytes the reads have given. */
  uint64_t bytes_read() const { return d_given.load(std::memory_order_relaxed); }
  /** @} */

  /** @name Output
   * @{ */
  /**
   * Queues what fits of `nbytes` from `buffer` in the blocks free, waiting
   * at most `timeout_ms` for room: the bytes taken, 0 when no room came,
   * -1 once the stream has failed (fusb_sysconfig::write_some()).
   */
  int write(const void* buffer, int nbytes, int timeout_ms);
  /** fusb_sysconfig::take_free_block(). */
  int take_free_block(void** data, int* index, int timeout_ms);
  /** fusb_sysconfig::send_block(); the bytes sent count as written. */
  bool send_block(int index, int nbytes);
  /**
   * Sends what is queued and waits at most `timeout_ms` (-1: as long as
   * output moves) until the board has taken it: true once it has; false
   * while some of it is still going out, or once the stream has failed.
   */
  bool flush(int timeout_ms);
  /** The bytes written (or sent in lent blocks) since the stream was made. */
  uint64_t bytes_written() const { return d_written.load(std::memory_order_relaxed); }
  /**
   * The bytes written that the board has not taken (bytes_moved()): after
   * stop(), those that were never sent.
   */
  uint64_t bytes_not_sent() const;
  /** @} */

  /** @name Gaps
   * @{ */
  /**
   * The gaps the program has met, with their spans: on input, those that
   * reads have returned as GAP; on output, every gap so far.  Kept once the
   * stream is stopped.
   */
  fusb_gap_spans gaps_met() const;
  /** A gap met whose tale is complete, as next_settled() tells it. */
  struct settled_gap {
    uint64_t index;     ///< which gap: 0 is the stream's first
    bool kept;          ///< whether its span was kept (fusb_gaps::RECENT)
    fusb_gap_span span; ///< its places when kept; open when the stream ended first
  };
  /**
   * The next gap met that has not been told, once it has settled
   * (fusb_gap_spans::settled(): the host has caught up after it, its place
   * was not kept, or with `stream_over` the stream has ended): true with
   * it in `*out`.  Each gap is told once, in stream order.
   */
  bool next_settled(settled_gap* out, bool stream_over);
  /** @} */

private:
  int gap_or(int n);
  int room_before_gap(int nbytes) const;

  std::unique_ptr<fusb_ephandle> d_ep;
  const bool d_input;
  const int d_endpoint;
  std::atomic<uint64_t> d_given{0};
  std::atomic<uint64_t> d_written{0};
  std::atomic<uint64_t> d_met{0};  // input: gaps returned as GAP
  uint64_t d_settled = 0;          // gaps told by next_settled()
};

#endif
