"""osmocom_siggen_nogui (gr-osmosdr's signal generator) transmitting a tone
through the board: what the board took is that tone, at its frequency and
amplitude, sample after sample."""

import os
import tempfile

import numpy as np

import programs
from programs import AGAIN_SECONDS


def test_osmocom_siggen_sends_its_tone():
    programs.need("osmocom_siggen_nogui")
    with tempfile.TemporaryDirectory(prefix="quarn-siggen-") as work:
        path = os.path.join(work, "taken.cs16")
        # It runs until Enter comes, and leaves its prompt's line open.
        r = programs.run(["-R", "4M", "-O", path], [
            (AGAIN_SECONDS + 60,
             ["sh", "-c", f"(sleep {AGAIN_SECONDS}; echo) | osmocom_siggen_nogui "
                          "-a soapy=0,driver=quarn -s 1e6 -f 100e6 --sine -x 100e3 --amplitude 0.5; "
                          "s=$?; echo; exit $s"]),
        ])
        assert r.statuses == [0], r.output[-3000:]
        iq = np.fromfile(path, dtype=np.int16).astype(np.float64).reshape(-1, 2)
    assert len(iq) >= 0.5 * AGAIN_SECONDS * 1e6, len(iq)
    z = iq[:, 0] + 1j * iq[:, 1]
    assert np.all(np.abs(np.abs(z) - 16384) < 16384 * 0.01), "the amplitude of every sample"
    turn = np.angle(z[1:] / z[:-1])
    assert np.all(np.abs(turn - 2 * np.pi * 100e3 / 1e6) < 0.01), "the frequency at every sample"
    r.check_clean()
