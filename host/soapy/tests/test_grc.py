"""The example flowgraph examples/quarn_capture.grc as GNU Radio Companion
makes it: compiled by grcc, run on the board for its seconds and again,
every sample of the file checked."""

import os
import subprocess
import sys
import tempfile

import numpy as np

import programs
from conftest import counts_on, i_then_q
from programs import SECONDS, AGAIN_SECONDS

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples",
                       "quarn_capture.grc")


def test_the_example_flowgraph_runs_as_shipped():
    programs.need("grcc")
    rate = 250000
    with tempfile.TemporaryDirectory(prefix="quarn-grc-") as work:
        made = subprocess.run(["grcc", "-o", work, EXAMPLE], capture_output=True, text=True)
        assert made.returncode == 0, made.stdout + made.stderr
        flowgraph = os.path.join(work, "quarn_capture.py")
        files = [os.path.join(work, f"capture{i}.cf32") for i in (0, 1)]
        r = programs.run(programs.board(4 * rate), [
            (seconds + 60, [sys.executable, flowgraph, "-r", str(rate), "-s", str(seconds),
                            "-o", out])
            for seconds, out in zip((SECONDS, AGAIN_SECONDS), files)
        ])
        assert r.statuses == [0, 0], r.output[-3000:]
        assert ":error:" not in r.output, r.output[-3000:]  # GNU Radio's own log
        for seconds, out in zip((SECONDS, AGAIN_SECONDS), files):
            iq = np.fromfile(out, dtype=np.float32) * 32768
            assert len(iq) == 2 * seconds * rate
            words = iq.astype(np.int16).view(np.uint16)
            assert counts_on(words) and i_then_q(words), out
    r.check_clean()
