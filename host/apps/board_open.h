// Opening the chosen board with messages that say what to do, and the
// whole run of a streaming tool around its body.
#ifndef INCLUDED_BOARD_OPEN_H
#define INCLUDED_BOARD_OPEN_H

#include "board_options.h"

#include <quarn/quarn_board.h>
#include <quarn/quarn_prims.h>

#include <functional>
#include <string>
#include <vector>

class quarn_stream;

namespace board_tool {

/*
 * Finds the chosen board on `b`'s context, opens it in `b` and sets it up:
 * interface claimed, alternate setting selected, vendor requests sent.
 * Returns EXIT_OK with `b` open, else the exit status after messages that
 * say what to do (no board, an FX2 without firmware, an unknown serial with
 * the serials present, no access), with `b`'s board closed.
 */
int open_board(quarn_board& b, const board_choice& board);

/*
 * The whole run of a streaming tool: starts libusb, opens and sets up the
 * board, starts the stream (input when `input`) and returns what
 * `body(s)` returns, after stopping the stream and closing the board and
 * the context; else the exit status of what failed first.
 */
int run_stream(const board_choice& board, const stream_settings& stream, bool input,
               const std::function<int(quarn_stream& s)>& body);

// What to do about a board this user may not open (quarn_access_hint),
// through say().
void print_access_hint();

}  // namespace board_tool

#endif
