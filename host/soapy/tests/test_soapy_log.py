"""Where the library's messages go from the SoapySDR module: SoapySDR's log,
its debug lines there when SoapySDR shows debug ones, and, beside the Python
module in one process, each module's where its own program expects them.
Each case runs in a child interpreter with a bus of its own."""

import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import logging
import numpy as np
import SoapySDR
import quarn_testbus
import testbus_fixtures
from SoapySDR import SOAPY_SDR_RX, SOAPY_SDR_CS16, SOAPY_SDR_DEBUG
bus = quarn_testbus.Bus()
for serial in ("QE0000", "QE0001"):
    testbus_fixtures.add_board(bus, serial, "libquarn emulator", "emulated board")
soapy = []
SoapySDR.registerLogHandler(lambda level, message: soapy.append((level, message)))


def receive_through_soapysdr(serial):
    d = SoapySDR.Device({"driver": "quarn", "serial": serial})
    s = d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16)
    d.activateStream(s)
    buf = np.zeros(1 << 14, np.uint32)
    assert d.readStream(s, [buf], len(buf), timeoutUs=1000000).ret > 0
    d.deactivateStream(s)
    d.closeStream(s)
    d.close()


def debug_of_soapysdr():
    return [m for level, m in soapy if level == SOAPY_SDR_DEBUG and m.startswith("quarn: ")]
"""


def run_child(body, **env):
    r = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                       capture_output=True, text=True, timeout=60, env=dict(os.environ, **env))
    return r.returncode, r.stderr


# SoapySDR reads a level's name in capitals, or its number.
@pytest.mark.parametrize("level, shown", [("DEBUG", True), ("7", True), ("TRACE", True),
                                          ("debug", False), ("INFO", False), ("", False)])
def test_debug_lines_when_soapysdr_shows_its_own(level, shown):
    status, err = run_child(f"""
        receive_through_soapysdr("QE0000")
        debug = debug_of_soapysdr()
        if {shown}:
            assert debug and debug[0].startswith("quarn: endpoint 0x86: input stream started, "), soapy
            assert any(m.startswith("quarn: endpoint 0x86: stream stopped after ") for m in debug), soapy
        else:
            assert not debug, debug
    """, SOAPY_SDR_LOG_LEVEL=level, QUARN_LOG="")
    assert status == 0, err


# A GNU Radio flowgraph in Python: the Python module streams one board, the
# SoapySDR module the other.  Before, the module loaded later took every
# message of the library.
def test_each_module_keeps_its_own_messages():
    status, err = run_child("""
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logging.getLogger("quarn").addHandler(Keep())
        logging.getLogger("quarn").setLevel(logging.DEBUG)
        import os, sys
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(quarn_testbus.__file__))))
        import quarn
        receive_through_soapysdr("QE0000")
        with quarn.open(serial="QE0001") as b, b.rx() as rx:
            rx.read(1 << 16)
        receive_through_soapysdr("QE0000")
        started = "quarn: endpoint 0x86: input stream started, "
        through_soapy = [m for m in debug_of_soapysdr() if m.startswith(started)]
        through_python = [m for m in records if m.startswith(started)]
        assert len(through_soapy) == 2, (soapy, records)
        assert len(through_python) == 1, (soapy, records)
        assert "16 blocks of 16384 bytes" not in through_soapy[0]
    """, QUARN_LOG="debug", SOAPY_SDR_LOG_LEVEL="DEBUG")
    assert status == 0, err
