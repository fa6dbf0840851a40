"""rtl_433, the ISM band decoder, receiving from the board for its time
limit, with the board's rate stated and without it, and opening it again."""

import programs
from programs import SECONDS, AGAIN_SECONDS


def test_rtl_433_streams_stops_and_opens_the_board_again():
    programs.need("rtl_433")
    rate = 1000000
    r = programs.run(programs.board(4 * rate), [
        (SECONDS + 30, ["rtl_433", "-d", f"driver=quarn,rate={rate}", "-s", str(rate),
                        "-T", str(SECONDS), "-F", "kv"]),
        (AGAIN_SECONDS + 30, ["rtl_433", "-d", "driver=quarn", "-s", "250000",
                              "-T", str(AGAIN_SECONDS), "-F", "kv"]),
    ])
    assert r.statuses == [0, 0], r.output[-3000:]
    assert r.output.count("Time expired, exiting!") == 2, r.output[-3000:]
    assert r.output.count("Sample rate set to") == 2, r.output[-3000:]
    assert "Failed to set sample rate" not in r.output
    r.check_clean()
