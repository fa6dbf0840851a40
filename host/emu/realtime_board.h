// A board in real time, as hardware is: from its first input submission on
// it produces its stream at its rate, into the pending input transfers
// first, then into a FIFO, and loses what finds no room; from its first
// output submission on it plays output at its rate from a FIFO that takes
// data from the pending output transfers.  Data crosses the bus packet by
// packet at the bus's speed, in one direction at a time.  Time passes
// whether or not the host looks.
#ifndef INCLUDED_QUARN_EMU_REALTIME_BOARD_H
#define INCLUDED_QUARN_EMU_REALTIME_BOARD_H

#include "board_state.h"
#include "transfer.h"

#include <cstdint>
#include <vector>

namespace quarn_test {

// Makes the board work in real time (rate > 0) or on demand (rate 0).
void realtime_set(shared_board& b, uint64_t rate, uint64_t fifo, uint64_t bus);

// Its bus shared with no other board (`own`), or with those behind the
// same host controller.
void realtime_own_bus(shared_board& b, bool own);

// Brings the board up to `now` (monotonic ns), filling the pending input
// transfers `in` and taking from the pending output transfers `out`, each
// in submission order; what the board takes completes into `received`.
// `streaming` counts the directions of every board that shares the bus,
// this one's included (null: none shares it).
void realtime_advance(shared_board& b, int64_t now, const std::vector<transfer*>& in,
                      const std::vector<transfer*>& out, received_log& received,
                      uint32_t* streaming);

// When the first of `in` or `out` may complete, at the soonest; INT64_MAX
// when neither has any.
int64_t realtime_next_completion(const shared_board& b, const std::vector<transfer*>& in,
                                 const std::vector<transfer*>& out);

// The first input or output submission of the board starts its stream.
void realtime_submitted(shared_board& b, bool input);

// What it has done so far.
realtime_report realtime_report_of(const shared_board& b);

}  // namespace quarn_test

#endif
