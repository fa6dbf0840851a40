"""welle-cli, the DAB receiver, on the board: with the board's rate stated
(it asks for 2.048 MS/s, which the board does not change to) and without,
each until Ctrl-C."""

import programs
from programs import SECONDS, AGAIN_SECONDS


def test_welle_cli_streams_until_stopped_and_opens_the_board_again():
    programs.need("welle-cli")
    rate = 2048000
    r = programs.run(programs.board(4 * rate), [
        (SECONDS, ["welle-cli", "-F", "soapysdr", "-s", "driver=quarn,rate=1e6", "-c", "10B"]),
        (AGAIN_SECONDS, ["welle-cli", "-F", "soapysdr", "-s", "driver=quarn", "-c", "10B"]),
    ])
    # Each ran until SIGINT stopped it.
    assert r.statuses == [124, 124], r.output[-3000:]
    assert r.output.count("Setup soapy stream") == 2, r.output[-3000:]
    assert "SoapySDR:Actual RX rate: 1000 ksps." in r.output
    assert "SoapySDR:Actual RX rate: 2048 ksps." in r.output
    assert ("quarn: the board streams 1e+06 samples/s, as the rate setting says (its control "
            "layer sets the rate); 2.048e+06 is not set, the rate stays 1e+06") in r.output
    r.check_clean()
