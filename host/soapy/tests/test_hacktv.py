"""hacktv transmitting a test card to the board, which plays it in real
time, and again after it stopped."""

import os
import tempfile

import programs
from programs import SECONDS, AGAIN_SECONDS


def test_hacktv_transmits_until_stopped_and_opens_the_board_again():
    programs.need("hacktv")
    rate = 2000000
    with tempfile.NamedTemporaryFile(prefix="quarn-hacktv-") as played:
        r = programs.run(["-R", str(4 * rate), "-O", played.name], [
            (seconds, ["hacktv", "-o", f"soapysdr:driver=quarn,rate={rate}", "-m", "i",
                       "-s", str(rate), "-f", "0", "test:colourbars"])
            for seconds in (SECONDS, AGAIN_SECONDS)
        ])
        size = os.path.getsize(played.name)
    assert r.statuses == [124, 124], r.output[-3000:]
    assert r.output.count("Caught signal 2") == 2, r.output[-3000:]  # once each
    # The board played at its rate while hacktv ran: about its seconds.
    seconds = size / (4 * rate)
    assert 0.8 * (SECONDS + AGAIN_SECONDS) < seconds <= SECONDS + AGAIN_SECONDS + 1, size
    r.check_clean(stops=2)
