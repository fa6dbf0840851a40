"""CubicSDR on a desktop of the test's own: the board picked in its SDR
Devices dialog (where it reads listSampleRates and the device settings),
started, streaming with its spectrum and waterfall, and CubicSDR closed
from its File menu, which saves its config; then started again with that
config, which gives the module's settings back to make as device
arguments, and the board picked and streaming again."""

import os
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
# The main window's File menu, and its last item, Close, in the menu's
# own window (233x154).
FILE_MENU = (20, 10)
CLOSE = (40, 141)


def close_from_the_file_menu(d, main):
    """File, then Close: CubicSDR saves its config and ends (Ctrl-C would
    not save it)."""
    before = set(d.xdotool("search", "--onlyvisible", "--name", "CubicSDR"))
    d.xdotool("mousemove", "--window", main, *map(str, FILE_MENU), "click", "1")
    deadline = time.monotonic() + 20
    while not (menus := set(d.xdotool("search", "--onlyvisible", "--name", "CubicSDR")) - before):
        assert time.monotonic() < deadline, "the File menu did not open"
        time.sleep(0.2)
    d.xdotool("mousemove", "--window", menus.pop(), *map(str, CLOSE), "click", "1")


def test_cubicsdr_streams_closes_and_starts_again_with_the_config_it_saved():
    programs.need("CubicSDR")
    rate = 2400000  # what CubicSDR picks from listSampleRates
    with desktop.desktop() as d:
        config = os.path.join(d.work, ".CubicSDR", "config.xml")
        # Each run's seconds count from its start: the dialog and the
        # click come first.
        p = programs.start(programs.board(4 * rate), [(SECONDS + 120, ["CubicSDR"]),
                                                      (AGAIN_SECONDS + 120, ["CubicSDR"])],
                           env=d.env)
        try:
            for i, seconds in enumerate((SECONDS, AGAIN_SECONDS)):
                dialog = d.window("CubicSDR :: SDR Devices", seconds=120)
                # Once the search is done, the tree fills: the board, picked
                # and started, starts the stream (a click while the tree
                # is still filling is lost, so it is tried again).
                assert programs.wait_output(p, r"^SDR enumerator done\.", i + 1, 120), \
                    programs.output_so_far(p)[-3000:]
                for _ in range(3):
                    d.xdotool("mousemove", "--window", dialog, *map(str, BOARD_ROW), "click", "1")
                    d.screenshot(f"cubicsdr-{i}-devices", window=dialog)
                    d.xdotool("mousemove", "--window", dialog, *map(str, START), "click", "1")
                    if programs.wait_output(p, r"starting readLoop\(\)", i + 1, 20):
                        break
                else:
                    raise AssertionError("CubicSDR did not start the board: "
                                         + programs.output_so_far(p)[-3000:])
                time.sleep(seconds)
                d.screenshot(f"cubicsdr-{i}")
                close_from_the_file_menu(d, d.window("CubicSDR v", seconds=10))
                assert programs.wait_ended(p, i + 1, 90), "CubicSDR did not end"
                if i == 0:
                    with open(config) as f:
                        saved = f.read()
                    # The setting as readSetting gave it: the board's rate is
                    # not stated.
                    assert re.search(r"<settings>\s*<rate>0</rate>\s*</settings>", saved), saved
        finally:
            r = programs.finish(p)
    assert r.statuses == [0, 0], r.output[-3000:]
    assert r.output.count("starting readLoop()") == 2, r.output[-3000:]
    # CubicSDR stops reading seconds before it stops the stream as it
    # closes: the board loses what it makes after the last read, once at
    # each end.
    r.check_clean(stops=2)
    produced = sum(int(n) for n in re.findall(r"produced (\d+) bytes", r.output))
    assert produced >= 0.7 * (SECONDS + AGAIN_SECONDS) * 4 * rate, r.board_lines()
