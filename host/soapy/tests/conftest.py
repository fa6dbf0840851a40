"""Fixtures: an emulated bus of the test's own with boards on it, and the
board's counting test pattern, for tests of the SoapySDR module through
SoapySDR's own Python bindings."""

import gc

import numpy as np
import pytest

import quarn_testbus
import SoapySDR

BOARD = (0x1209, 0x0001)
FX2 = (0x04B4, 0x8613)


def counting(n, first=0):
    """Words first .. first + n - 1 of the board's counting test pattern."""
    k = (np.arange(first, first + n, dtype=np.uint64) & 0xFFF).astype(np.uint16)
    return ((k & 0xF) << 12) | k


def counts_on(words):
    """Whether `words` (numpy.uint16) follow the counting pattern from
    wherever they begin."""
    return len(words) == 0 or np.array_equal(words, counting(len(words), int(words[0]) & 0xFFF))


@pytest.fixture
def bus():
    """A bus of the test's own (the one before it gone first)."""
    assert quarn_testbus.Bus.available(), "run with the emulator's preloads (ctest)"
    gc.collect()
    b = quarn_testbus.Bus()
    yield b
    del b
    gc.collect()


def add_board(bus, serial, product="emulated board"):
    d = bus.add(*BOARD)
    d.set_string(1, "libquarn emulator")
    d.set_string(2, product)
    if serial is not None:
        d.set_string(3, serial)
    return d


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
