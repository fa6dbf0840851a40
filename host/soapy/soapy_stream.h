// One SoapySDR stream of a board: receive on endpoint 6 or transmit on
// endpoint 2, in CS16 (the board's words, I then Q) or any format that
// SoapySDR's converter registry turns CS16 into or makes CS16 from.
#ifndef INCLUDED_QUARN_SOAPY_STREAM_H
#define INCLUDED_QUARN_SOAPY_STREAM_H

#include <quarn/quarn_stream.h>

#include <SoapySDR/ConverterRegistry.hpp>
#include <SoapySDR/Types.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarn_soapy {

// Bytes in one CS16 element.
const size_t ELEMENT_BYTES = 4;

/*
 * Any thread may call any of these at any time.  The calls that use the
 * endpoint handle (setup, activate, deactivate, close, read, write) take
 * turns, each within its own timeout where it has one; the counts and
 * places of the gaps, and the transmit status, are published after each
 * read or write and never wait for one.  A read or write waits in short
 * slices, giving its turn up to a deactivate or close that wants it, and
 * ends when the stream it began on has been ended.
 */
class stream {
public:
  using clock = std::chrono::steady_clock;

  // `gone` is the device's: set by whichever of its streams finds the
  // board unplugged, so that neither starts again.
  stream(fusb_devhandle& dev, bool input, int endpoint, std::atomic<bool>& gone);
  ~stream();

  // The stream args it takes, with their limits.
  static SoapySDR::ArgInfoList args_info();
  // The formats it streams in, CS16 first.
  static std::vector<std::string> formats(bool input);

  // Throws std::runtime_error on a format or args it cannot stream with,
  // or when the stream is set up already.
  void setup(const std::string& format, const SoapySDR::Kwargs& args);
  void close();
  size_t mtu() const;

  // SoapySDR's return codes.
  int activate(int flags, long long time_ns, size_t num_elems);
  int deactivate();
  // `flags` gets SOAPY_SDR_END_BURST with the last elements of a burst.
  int read(void* buffer, size_t num_elems, long timeout_us, int& flags);
  int write(const void* buffer, size_t num_elems, int flags, long timeout_us);
  // Transmit: the underruns, then the end of each burst that has reached
  // the board (0, with SOAPY_SDR_END_BURST in `flags`), then a failure.
  int status(long timeout_us, int& flags);
  // Whether the stream is active; any thread may ask.
  bool active() const;

  // Direct access to the stream's blocks, in CS16 alone: as many buffers as
  // blocks, lent one by one.  The same gaps as read and write.
  size_t direct_buffers() const;
  int direct_address(size_t handle, void** buffs);
  int acquire_read(size_t& handle, const void** buffs, long timeout_us, int& flags);
  void release_read(size_t handle);
  int acquire_write(size_t& handle, void** buffs, long timeout_us);
  int release_write(size_t handle, size_t num_elems, int flags);

  // The overruns that reads have returned, or the underruns of the writes,
  // with their spans; since the last activation.
  fusb_gap_spans gaps() const;

private:
  class turn;

  // State and turns (soapy_stream.cc).
  void set_state(bool set_up, bool active);
  void set_failed(bool failed, bool told);
  void note_gone(const quarn_stream* s);
  int failure();
  bool end_stream(bool flush);
  void start_afresh();
  int refused(const turn& mine, bool input, bool native);
  bool give_up(clock::time_point deadline) const;
  template <typename Attempt>
  int while_lent(clock::time_point deadline, bool input, bool native, Attempt attempt);
  bool lent(size_t handle) const;
  void lend(size_t handle, bool lent);
  void tell_ended(bool stopping);
  void publish(const fusb_gap_spans& g);
  // Receive (soapy_receive.cc).
  int next_elements(size_t max, clock::time_point until, const unsigned char** at, int* index);
  void settle_cursor();
  void keep_rest_of_cursor();
  bool receive_at_gap() const;
  void drop_cursor();
  int overflow();
  size_t burst_room(size_t elements) const;
  void burst_took(size_t elements, int& flags);
  void end_burst_if_done();
  int after_burst(clock::time_point deadline, uint64_t epoch);
  // Transmit (soapy_transmit.cc).
  int written(int n, size_t num_elems, int flags, clock::time_point deadline);
  void burst_played();

  fusb_devhandle& d_dev;
  const bool d_input;
  const int d_endpoint;
  std::atomic<bool>& d_gone;

  // Every call that uses the handle takes a turn at it (d_busy), waiting on
  // d_changed for the turn and, reads and writes, for an active stream.
  mutable std::mutex d_state;
  std::condition_variable d_changed;
  bool d_busy = false;    // with d_state
  uint64_t d_epoch = 0;   // with d_state and a turn: streams ended so far
  // Direct access: the blocks lent (with a turn), and how many gone back
  // (with d_state), which a caller waiting for one watches.
  std::vector<bool> d_lent;
  uint64_t d_returned = 0;
  // Deactivate or close waiting for a turn: reads and writes give theirs up.
  std::atomic<int> d_stop_wanted{0};
  bool d_set_up = false;  // changed with d_state and a turn
  bool d_active = false;  // the same
  // The stream failed, or could not start; a read or write has returned
  // SOAPY_SDR_STREAM_ERROR for it since.  The same.  Once told, later
  // reads and writes wait out their timeout before they say it again, so
  // that a program that retries does not spin.
  bool d_failed = false;
  bool d_failure_told = false;
  std::string d_format;
  SoapySDR::ConverterRegistry::ConverterFunction d_convert = nullptr;  // null for CS16
  size_t d_element_size = ELEMENT_BYTES;  // in the caller's format
  std::atomic<int> d_block_size;  // asked for by mtu() without a turn
  int d_nblocks = 0;
  std::unique_ptr<quarn_stream> d_stream;  // while active
  std::vector<unsigned char> d_bounce;  // transmit: CS16 for a converted format
  // Receive: the block the reads take their elements from (-1: none), lent
  // by the library, and how far they have used it; the bytes of an element
  // that two blocks split, and that element once whole; a gap that a read
  // met after it had given elements, which the next read returns.
  int d_cursor = -1;
  const unsigned char* d_cursor_data = nullptr;
  size_t d_cursor_at = 0;
  size_t d_cursor_end = 0;
  unsigned char d_carry[ELEMENT_BYTES] = {};
  size_t d_carry_bytes = 0;
  unsigned char d_joined[ELEMENT_BYTES] = {};
  bool d_gap_due = false;
  bool d_gave_elements = false;  // receive: the last read returned elements
  // Receive: a burst of elements (activate's num_elems), and whether its
  // end is told (SOAPY_SDR_END_BURST); once it is over the board's stream
  // stops, and reads wait for another activation.
  size_t d_burst_left = 0;
  bool d_bursting = false;
  bool d_burst_flag = false;
  bool d_burst_over = false;
  // Transmit: the end of a burst written that has not been seen to reach
  // the board yet.
  bool d_burst_unacked = false;
  uint64_t d_told = 0;   // gaps reported so far (overflows returned, underruns logged)

  // What other threads see.
  mutable std::mutex d_report;
  std::condition_variable d_reported;
  fusb_gap_spans d_published;
  bool d_published_failed = false;
  uint64_t d_status_told = 0;  // transmit: underruns that status() has returned
  uint64_t d_bursts_played = 0;  // transmit: ends of bursts that reached the board
  uint64_t d_bursts_told = 0;    // of them, those status() has returned
  bool d_status_failure_told = false;  // and the failure
};

}  // namespace quarn_soapy

#endif
