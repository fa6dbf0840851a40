// What every process on an emulated bus shares about its boards: each
// board's script, state and report, and the bus's usbfs memory, in files of
// the testbed mapped into each process.  The test's side (usb_emu) writes
// the scripts and reads the reports; the usbfs engine of whichever process
// streams (urb_engine, in the preload) runs the boards.  Every field is
// read and written with the segment's lock held.
#ifndef INCLUDED_QUARN_EMU_BOARD_STATE_H
#define INCLUDED_QUARN_EMU_BOARD_STATE_H

#include "emu_types.h"

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn_test {

const size_t PACKET = 512;      // a high-speed bulk packet
const size_t ANSWER_MAX = 4096; // a vendor IN answer, the most a request carries
const size_t STRING_MAX = 126;  // a string descriptor's characters
const size_t PLACES_KEPT = 4096;   // losses and dry spells kept, the first ones
const size_t EVENTS_KEPT = 16384;  // the most recent requests kept
const size_t FIFO_STRETCHES = 4096;
const size_t BUS_USERS = 64;
const size_t PATH_CHARS = 1024;

// A stretch of the IN stream, by stream byte, waiting in a FIFO.
struct stretch {
  uint64_t start, length;
};

// A board in real time (rate > 0).  Between two looks nothing the host does
// can change what the board does, so it is brought up to date whenever it
// is looked at.
struct realtime_state {
  uint64_t rate;  // bytes per second; 0: on demand
  uint64_t fifo;
  uint64_t bus;   // bytes per second
  int64_t packet_ns;  // a packet's time on the bus
  // What the bus time of the steps so far carried beyond whole bytes (in
  // bytes times 10^9 times the directions sharing it): many short steps
  // must carry what one long step does.
  uint64_t bus_remainder;
  // USB 2.0 is half duplex: both directions, and every board behind the
  // same host controller, share the bus's time.  A board with a bus of its
  // own shares it between its own two directions alone.
  bool own_bus;
  unsigned users;  // its directions with transfers pending: bit 0 in, bit 1 out
  int64_t sim_ns;     // brought up to date until then; 0: not yet
  // Input, from the first input submission on.
  bool in_running;
  int64_t in_t0;
  stretch in_fifo[FIFO_STRETCHES];  // a ring
  size_t in_head, in_count;
  uint64_t in_level;
  uint64_t in_credit;  // bytes the bus may still move in this packet time
  // A loss counts once the board takes data again after it: data lost at
  // the end of a stream leaves no hole in it.
  bool loss_open;
  uint64_t loss_place, loss_bytes;
  // Output: played from the FIFO once it is full (or once no more has come
  // for as long as a full FIFO plays), until it runs empty.
  bool playing;
  int64_t out_last_ns;  // when the last output transfer came
  int64_t play_t0;
  uint64_t played_at_t0;
  uint64_t out_level;
  uint64_t out_credit;
  bool out_dry;
  uint64_t dry_place;
  // What it did (realtime_report).
  uint64_t produced, delivered, lost, played;
  uint64_t losses_count, dry_count;
  uint64_t losses[PLACES_KEPT];
  uint64_t dry_spells[PLACES_KEPT];
};

struct shared_board {
  uint64_t magic;
  pthread_mutex_t lock;  // robust and process-shared
  uint16_t vendor, product;
  unsigned devnum;

  // The script.
  usb_fault control;
  usb_fault bulk_out;
  struct {
    bool set;
    uint16_t length;
    unsigned char data[ANSWER_MAX];
  } vendor_in[256];
  struct {
    bool set;
    uint8_t length;
    char text[STRING_MAX];
  } strings[256];
  stream_kind stream;
  // The signal a board plays instead of a test pattern (stream_kind file,
  // tone, loopback).
  struct {
    char path[PATH_CHARS];  // file: its samples; loopback: what OUT took
    double tone_hz;          // tone: its offset from the centre
    double amplitude;        // tone: of full scale
    double sample_rate;      // tone: samples a second
    // Loopback: the IN byte at which OUT's first byte is heard, once OUT
    // first plays.
    bool heard;
    uint64_t heard_from;
  } signal;
  stream_faults faults;

  // The board's state.
  uint64_t stream_pos;  // on demand: input bytes produced
  uint64_t in_submissions;  // bulk input transfers submitted so far
  bool stalled;
  bool gone;
  int unplug_errors;    // transfers failed since the unplug
  bool partial_given;   // a transfer cancelled since the last submission got data
  realtime_state rt;
  // The process whose transfers are pending on the board, 0 when none:
  // only it may bring a board in real time up to date.
  pid_t owner;

  // Requests seen (those of the usbfs engine and of umockdev's handler).
  uint64_t events_total, events_from;
  usb_event events[EVENTS_KEPT];
};

// The usbfs memory that the bus's transfers share, charged by process.
struct shared_bus {
  uint64_t magic;
  pthread_mutex_t lock;
  uint64_t limit;
  // The directions of the boards that share this bus's time (those without
  // a bus of their own) with transfers pending; changed atomically, by the
  // board whose direction it is, with that board's lock held.
  uint32_t streaming;
  struct {
    pid_t pid;
    uint64_t used;
  } users[BUS_USERS];
};

// The files, in the testbed's root `dir`.
std::string board_path(const std::string& dir, unsigned devnum);
std::string received_path(const std::string& dir, unsigned devnum);
std::string bus_path(const std::string& dir);

// Maps a segment, created and initialised when `create` (a fresh board or
// bus: the test's side), else as it is; null when it is not there.
shared_board* map_board(const std::string& path, bool create);
shared_bus* map_bus(const std::string& path, bool create);
void unmap_board(shared_board* b);
void unmap_bus(shared_bus* b);

// Holds a segment's lock; a lock whose holder died is taken over.
class segment_lock {
public:
  explicit segment_lock(pthread_mutex_t& m);
  ~segment_lock();
  segment_lock(const segment_lock&) = delete;
  segment_lock& operator=(const segment_lock&) = delete;

private:
  pthread_mutex_t& d_m;
};

// Fills `n` bytes of board `b`'s IN stream from stream byte `pos` on.
void fill_stream(const shared_board& b, uint64_t pos, unsigned char* out, size_t n);

// Appends a request to the board's record.
void note_event(shared_board& b, const usb_event& e);

// The usbfs memory the bus's transfers hold; the processes that have gone
// hold none.
uint64_t bus_memory_used(shared_bus& bus);

// getpid(), without a system call each time: the transfers' paths ask often.
pid_t this_process();

}  // namespace quarn_test

#endif
