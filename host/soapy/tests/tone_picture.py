"""A picture of the emulated board's tone in gqrx: the board plays a tone
100 kHz above the centre at 1 MS/s, gqrx receives it on a desktop of its
own, and the picture of its window goes to PATH (scripts/tone-picture)."""

import os
import shutil
import sys
import time

import desktop
import programs
import test_gqrx


def main(path):
    with desktop.desktop() as d:
        test_gqrx.write_conf(d, 1000000, 1000000)
        p = programs.start(["-R", "4000000", "-F", "16000000", "-p", "tone:100k,0.5"], [(300, ["gqrx"])],
                           env=dict(d.env, SOAPY_SDR_LOG_LEVEL="DEBUG"))
        try:
            w = d.window("Gqrx 2.15", seconds=120)
            test_gqrx.toggle_dsp(d, w, p, test_gqrx.STARTED, 1, "start")
            time.sleep(8)  # the waterfall fills
            shot = d.screenshot("gqrx-tone", window=w)
            test_gqrx.toggle_dsp(d, w, p, test_gqrx.STOPPED, 1, "stop")
            d.keys(w, "ctrl+q")
            programs.wait_ended(p, 1, 30)
        finally:
            programs.finish(p)
    shutil.copy(shot, path)
    print(f"tone-picture: {os.path.abspath(path)}")


if __name__ == "__main__":
    main(sys.argv[1])
