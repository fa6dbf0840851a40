// What a test scripts a board to do wrong, and what a board on demand
// streams: faults at stream bytes of the IN stream (a lost packet or block,
// a short packet, a stall, a transaction error, an unplug, a pause), faults
// of the OUT endpoint and of control requests, and the partial data of a
// transfer cancelled while under way.
#ifndef INCLUDED_QUARN_EMU_BOARD_FAULTS_H
#define INCLUDED_QUARN_EMU_BOARD_FAULTS_H

#include "board_state.h"
#include "transfer.h"

namespace quarn_test {

// A one-shot fault at stream byte `at`: true once the stream gets there,
// and the fault is used up.
bool reached(uint64_t& at, uint64_t pos);

// The OUT endpoint's fault, if one applies to this submission: the
// transfer is held, or completes with a status.
void apply_out_fault(shared_board& b, transfer& u);

// An on-demand IN transfer about to be produced: the pause and the unplug
// act when the stream gets to them (a pause holds the transfer until
// `now` + its length).
void stream_events(shared_board& b, transfer& u, int64_t now);

// Fills on-demand IN transfer `u` with the next stream bytes, as far as
// the stream's faults let it: its status and the bytes it got.
void produce_on_demand(shared_board& b, transfer& u, int* status, int* actual);

// A discarded transfer comes back with what it had received: one packet.
void partial_on_discard(shared_board& b, transfer& u);

}  // namespace quarn_test

#endif
