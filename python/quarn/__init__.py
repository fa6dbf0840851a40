"""libquarn for Python: the boards on the bus, vendor requests, and receive and
transmit streams as numpy arrays, with the ADF4350 planner and the
daughterboard names.

    import quarn
    with quarn.open(serial="QE0001") as board:
        with board.rx() as rx:
            words = rx.read(1 << 20)          # numpy.uint16, a million words

Failures raise quarn.USBError (code: libusb's error code, text: its text);
bad arguments raise ValueError or TypeError before anything reaches the board.
Blocking calls release the GIL: a receive thread and a transmit thread on one
board run at the same time.
"""

from ._quarn import (USBError, BoardInfo, Board, Stream, Plan, boards, open,
                     adf4350_plan, dbid_name, __version__)

__all__ = ["USBError", "BoardInfo", "Board", "Stream", "Plan", "boards", "open",
           "adf4350_plan", "dbid_name", "__version__"]


def _chunks(self, words=65536, total=None):
    """Receive: yields arrays of up to `words` words until `total` words have
    come (forever when None), skipping the empty reads of a quiet second.  A
    failing stream raises USBError."""
    if words < 1:
        raise ValueError("words must be at least 1")
    done = 0
    while total is None or done < total:
        chunk = self.read(words if total is None else min(words, total - done))
        if len(chunk):
            done += len(chunk)
            yield chunk


Stream.chunks = _chunks
Stream.__iter__ = lambda self: self.chunks()
