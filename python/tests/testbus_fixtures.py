"""What the Python module's tests and the SoapySDR module's share: an
emulated bus of the test's own, boards on it, and the board's counting test
pattern.  Each suite's conftest takes these in."""

import gc
import time

import numpy as np
import pytest

import quarn_testbus

BOARD = (0x1209, 0x0001)
FX2 = (0x04B4, 0x8613)


def counting(n, first=0):
    """Words first .. first + n - 1 of the board's counting test pattern."""
    k = (np.arange(first, first + n, dtype=np.uint64) & 0xFFF).astype(np.uint16)
    return ((k & 0xF) << 12) | k


def wait_sleeping(native_id, seconds=60):
    """Until thread `native_id` of this process sleeps in the kernel, as a
    read waiting for the board does (in poll); a loaded machine may take
    long to get it there."""
    until = time.monotonic() + seconds
    while True:
        with open(f"/proc/self/task/{native_id}/wchan") as f:
            where = f.read()
        if "poll" in where:
            return
        assert time.monotonic() < until, f"thread {native_id} is in {where!r}"
        time.sleep(0.01)


@pytest.fixture
def bus():
    """A bus of the test's own.  The one before it must be gone first: a
    traceback can keep it alive, and a testbed that goes while another is in
    use takes the new one's devices from libusb's view."""
    assert quarn_testbus.Bus.available(), "run with the emulator's preloads (ctest)"
    gc.collect()
    b = quarn_testbus.Bus()
    yield b
    del b
    gc.collect()


def add_board(bus, serial, maker="maker", product="board"):
    """A board with these strings; without a serial string when `serial` is None."""
    d = bus.add(*BOARD)
    d.set_string(1, maker)
    d.set_string(2, product)
    if serial is not None:
        d.set_string(3, serial)
    return d


@pytest.fixture
def board_dev(bus):
    """One board on the bus, serial QE0000."""
    return add_board(bus, "QE0000")
