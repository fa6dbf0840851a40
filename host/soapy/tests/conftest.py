"""Fixtures: an emulated bus of the test's own with boards on it, and the
board's counting test pattern, for tests of the SoapySDR module through
SoapySDR's own Python bindings."""

import numpy as np
import pytest

import SoapySDR
import testbus_fixtures
from testbus_fixtures import FX2, bus, counting  # noqa: F401


def counts_on(words):
    """Whether `words` (numpy.uint16) follow the counting pattern from
    wherever they begin."""
    return len(words) == 0 or np.array_equal(words, counting(len(words), int(words[0]) & 0xFFF))


def i_then_q(words):
    """Whether each element of `words` (numpy.uint16, from the stream's
    first element on) is an I and its Q: the pattern's I words have even
    counts."""
    return not np.any(words[0::2] & 1)


def add_board(bus, serial, product="emulated board"):
    return testbus_fixtures.add_board(bus, serial, "libquarn emulator", product)


@pytest.fixture
def board_dev(bus):
    """One board on the bus, serial QE0000."""
    return add_board(bus, "QE0000")


class Opened:
    """SoapySDR devices made by a test, unmade at its end, before its bus."""

    def __init__(self):
        self.devices = []

    def __call__(self, args):
        d = SoapySDR.Device(args)
        self.devices.append(d)
        return d

    def close(self):
        for d in self.devices:
            d.close()
        self.devices.clear()


@pytest.fixture
def make(bus):
    opened = Opened()
    yield opened
    opened.close()


class LogLines:
    """What SoapySDR logs, as (level, message) pairs."""

    def __init__(self):
        self.lines = []
        SoapySDR.registerLogHandler(lambda level, message: self.lines.append((level, message)))

    def of(self, level):
        return [m for lv, m in self.lines if lv == level]


@pytest.fixture
def log():
    lines = LogLines()
    yield lines
    SoapySDR.registerLogHandler(None)
