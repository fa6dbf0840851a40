"""CubicSDR on a desktop of the test's own: the board picked in its SDR
Devices dialog (where it reads listSampleRates and the device settings),
started, streaming with its spectrum and waterfall, stopped, and picked and
started again in a new CubicSDR."""

import re
import time

import desktop
import programs
from programs import SECONDS, AGAIN_SECONDS

# In the dialog (700x467): the device tree's rows are 21 pixels apart,
# Devices, Local, the sound server's "Monitor of Null Output" (the audio
# module's), then the board; the Start button below the tree.
BOARD_ROW = (150, 85)
START = (288, 412)


def test_cubicsdr_streams_stops_and_opens_the_board_again():
    programs.need("CubicSDR")
    rate = 2400000  # what CubicSDR picks from listSampleRates
    with desktop.desktop() as d:
        # Each run's seconds count from its start: the dialog and the
        # click come first.
        p = programs.start(programs.board(4 * rate), [(SECONDS + 20, ["CubicSDR"]),
                                                      (AGAIN_SECONDS + 20, ["CubicSDR"])],
                           env=d.env)
        try:
            for i, seconds in enumerate((SECONDS, AGAIN_SECONDS)):
                dialog = d.window("CubicSDR :: SDR Devices", seconds=120)
                time.sleep(3)  # the search is done and the tree filled
                d.xdotool("mousemove", "--window", dialog, *map(str, BOARD_ROW), "click", "1")
                time.sleep(1)
                d.screenshot(f"cubicsdr-{i}-devices", window=dialog)
                d.xdotool("mousemove", "--window", dialog, *map(str, START), "click", "1")
                # It streams until the timeout's SIGINT ends it (no window
                # manager to quit it with): the shot is a little before.
                time.sleep(seconds)
                d.screenshot(f"cubicsdr-{i}")
                assert programs.wait_ended(p, i + 1, 90), "CubicSDR did not end"
        finally:
            r = programs.finish(p)
    assert r.statuses == [124, 124], r.output[-3000:]
    assert r.output.count("starting readLoop()") == 2, r.output[-3000:]
    # Ctrl-C ends CubicSDR without stopping its stream: the board loses
    # what it makes after the last read, once at each end.
    r.check_clean(stops=2)
    produced = sum(int(n) for n in re.findall(r"produced (\d+) bytes", r.output))
    assert produced >= 0.7 * (SECONDS + AGAIN_SECONDS) * 4 * rate, r.board_lines()
