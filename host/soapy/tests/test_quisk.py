"""quisk with its SoapySDR radio ("soapy_device=driver=quarn") on a desktop of
the test's own, the board playing a tone 100 kHz above the centre: quisk
starts the stream seconds before it reads (the board overruns at once,
which the module reports), then receives, and its spectrum shows the tone
where it is."""

import json
import os
import time

import desktop
import programs
from programs import AGAIN_SECONDS

RATE = 1000000

# quisk's settings: one radio, of the SoapySDR type, chosen at start.
SETTINGS = ["QuarnRadio", "QuarnRadio", ["QuarnRadio"],
            [{"hardware_file_type": "SoapySDR", "hardware_file_name": "soapypkg/quisk_hardware.py",
              "widgets_file_name": "", "soapy_device": "driver=quarn", "soapy_file_version": 3,
              "soapy_setSampleRate_rx": str(RATE)}], {}]


def tone_offset(width, height, rgb):
    """Where quisk's spectrum peaks, right of its centre line (red, at 0 Hz),
    as a share of the graph's width (its grid lines' length)."""
    def at(x, y):
        i = 3 * (y * width + x)
        return rgb[i], rgb[i + 1], rgb[i + 2]

    graph = range(height // 3)  # the spectrum sits at the top
    red = {}
    peak = None
    grid = 0
    for y in graph:
        gray = [x for x in range(width) if at(x, y)[0] == at(x, y)[1] == at(x, y)[2] and
                100 <= at(x, y)[0] <= 180]
        if gray:
            grid = max(grid, gray[-1] - gray[0])
        for x in range(width):
            r, g, b = at(x, y)
            if r > 200 and g < 80 and b < 80:
                red[x] = red.get(x, 0) + 1
            elif peak is None and g > 60 and g > r + 30 and g > b + 30:
                peak = (x, y)
    assert red and peak and grid, "no spectrum shown"
    centre = max(red, key=red.get)
    return (peak[0] - centre) / grid


# Far above what quisk takes to show its window on a loaded machine.
WINDOW_SECONDS = 120


def test_quisk_receives_and_shows_the_tone_where_it_is():
    programs.need("quisk")
    with desktop.desktop() as d:
        with open(os.path.join(d.work, "quisk_settings.json"), "w") as f:
            json.dump(SETTINGS, f)
        # quisk runs until its time is up (timeout's status 124): longer than
        # the wait for its window, which a loaded machine may make long.
        p = programs.start(programs.board(4 * RATE) + ["-p", "tone:100k,0.5"],
                           [(WINDOW_SECONDS + 30, ["quisk"])], env=d.env)
        missing = None
        try:
            d.window("Radio QuarnRadio", seconds=WINDOW_SECONDS)
            time.sleep(AGAIN_SECONDS)
            d.screenshot("quisk")
            offset = tone_offset(*d.pixels())
            assert programs.wait_ended(p, 1, WINDOW_SECONDS + 90), "quisk did not end"
        except TimeoutError as e:
            missing = e
        finally:
            r = programs.finish(p)
    assert missing is None, f"{missing}; quisk said:\n{r.output[-3000:]}"
    assert r.statuses == [124], r.output[-3000:]
    # 100 kHz of the 1 MHz the graph shows.
    assert 0.08 < offset < 0.12, offset
    # The start's overrun is told, with where the host caught up.
    assert "quarn: overrun at byte " in r.output and "caught up at byte" in r.output, r.output[-3000:]
    r.check_clean()
