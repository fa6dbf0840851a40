"""gqrx, through gr-osmosdr's soapy source ("soapy=0,driver=quarn"), on a
desktop of the test's own: its DSP started from the keyboard, streaming
with its spectrum and waterfall, stopped, gqrx quit from the keyboard and
started again.  Its configured rate differs from the board's at first, which it
survives."""

import os
import re
import time

import desktop
import programs
from programs import SECONDS, AGAIN_SECONDS

CONF = """[General]
configversion=3
crashed=false

[input]
device="soapy=0,driver=quarn{rate}"
sample_rate={configured}
bandwidth=0
frequency=100000000
"""


def write_conf(d, rate, configured):
    conf = os.path.join(d.work, ".config", "gqrx")
    os.makedirs(conf)
    with open(os.path.join(conf, "default.conf"), "w") as f:
        f.write(CONF.format(rate=f",rate={rate}" if rate else "", configured=configured))
    return os.path.join(conf, "default.conf")


# The module's own lines as the stream starts and stops.
STARTED = r"\[DEBUG\] quarn: the receive stream on endpoint \d+ started"
STOPPED = r"\[DEBUG\] quarn: the receive stream on endpoint \d+ stopped"


def toggle_dsp(d, w, p, line, n, what):
    """Ctrl+D until the stream's `n`th start or stop shows: a key typed
    while gqrx is still setting up is lost.  Typed again only after long
    enough that a slow start would have shown, so as not to undo it."""
    for _ in range(3):
        d.keys(w, "ctrl+d")
        if programs.wait_output(p, line, n, 20):
            return
    raise AssertionError(f"gqrx did not {what} its DSP: "
                         + programs.output_so_far(p)[-3000:])


def test_gqrx_streams_quits_and_opens_the_board_again():
    programs.need("gqrx")
    rate = 1000000
    with desktop.desktop() as d:
        conf = write_conf(d, rate, 2 * rate)
        p = programs.start(programs.board(4 * rate), [(SECONDS + 180, ["gqrx"]),
                                                      (AGAIN_SECONDS + 180, ["gqrx"])],
                           env=dict(d.env, SOAPY_SDR_LOG_LEVEL="DEBUG"))
        try:
            for i, seconds in enumerate((SECONDS, AGAIN_SECONDS)):
                w = d.window("Gqrx 2.15", seconds=120)
                toggle_dsp(d, w, p, STARTED, i + 1, "start")
                time.sleep(seconds)
                d.screenshot(f"gqrx-{i}")
                toggle_dsp(d, w, p, STOPPED, i + 1, "stop")
                d.keys(w, "ctrl+q")
                assert programs.wait_ended(p, i + 1, 30), "gqrx did not quit"
        finally:
            r = programs.finish(p)
        with open(conf) as f:
            assert "crashed=false" in f.read()
    assert r.statuses == [0, 0], r.output[-3000:]
    assert ("quarn: the board streams 1e+06 samples/s, as the rate setting says (its control "
            "layer sets the rate); 2e+06 is not set, the rate stays 1e+06") in r.output
    r.check_clean()
    # It read the board for about as long as its DSP ran.
    produced = sum(int(n) for n in re.findall(r"produced (\d+) bytes", r.output))
    assert produced >= 0.7 * (SECONDS + AGAIN_SECONDS) * 4 * rate, r.board_lines()


def test_gqrx_goes_on_at_the_nearest_rate_after_one_the_board_cannot_take():
    """Its configured 20 MS/s is more than the bus carries: refused, the
    rate is the nearest the board can take, and gqrx streams with it (a rate
    of 0 made it crash as its DSP started)."""
    programs.need("gqrx")
    with desktop.desktop() as d:
        conf = write_conf(d, None, 20000000)
        p = programs.start(programs.board(4000000), [(AGAIN_SECONDS + 180, ["gqrx"])],
                           env=dict(d.env, SOAPY_SDR_LOG_LEVEL="DEBUG"))
        try:
            w = d.window("Gqrx 2.15", seconds=120)
            toggle_dsp(d, w, p, STARTED, 1, "start")
            time.sleep(AGAIN_SECONDS)
            d.screenshot("gqrx-refused-rate")
            toggle_dsp(d, w, p, STOPPED, 1, "stop")
            d.keys(w, "ctrl+q")
            assert programs.wait_ended(p, 1, 30), "gqrx did not quit"
        finally:
            r = programs.finish(p)
        with open(conf) as f:
            assert "crashed=false" in f.read()
    assert r.statuses == [0], r.output[-3000:]
    assert ("quarn: sample rate 2e+07 is outside 1 to 9.984e+06 samples/s, what the board's USB "
            "bus carries with room to spare; the rate is the nearest the board can take, "
            "9.984e+06") in r.output, r.output[-3000:]
    r.check_clean()
