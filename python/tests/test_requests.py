"""Vendor requests in both directions, a stall, and bad arguments."""

import numpy as np
import pytest

import quarn


def test_in_and_out(board_dev):
    board_dev.answer_vendor_in(0x81, b"\xde\xad\xbe\xef")
    with quarn.open() as b:
        assert b.vendor_request(0x81, 0x1234, 7, 16) == b"\xde\xad\xbe\xef"
        assert b.vendor_request(0x81, 0, 0, 2) == b"\xde\xad"
        assert b.vendor_request(0x05, 1, 2, b"abc") == 3
        assert b.vendor_request(0x06, 0xFFFF, 0, bytearray(10)) == 10
        assert b.vendor_request(0x07, 0, 0, np.zeros(4, dtype=np.uint16)) == 8
        assert b.vendor_request(0x08, 0, 0, memoryview(b"")) == 0
        # numpy integers are integers; a page is the most one request carries.
        assert b.vendor_request(np.uint8(0x81), np.int64(2), np.int32(3), np.int64(4)) == b"\xde\xad\xbe\xef"
        assert b.vendor_request(0x09, 0, 0, bytes(4096)) == 4096
    # On the wire: bit 7 is the direction.
    assert board_dev.control_setups()[-8:] == [
        (0xC0, 0x81, 0x1234, 7, 16), (0xC0, 0x81, 0, 0, 2), (0x40, 0x05, 1, 2, 3),
        (0x40, 0x06, 0xFFFF, 0, 10), (0x40, 0x07, 0, 0, 8), (0x40, 0x08, 0, 0, 0),
        (0xC0, 0x81, 2, 3, 4), (0x40, 0x09, 0, 0, 4096)]


def test_stall(board_dev):
    board_dev.control_fault(urb_status=-32)  # -EPIPE
    with quarn.open() as b:
        with pytest.raises(quarn.USBError) as e:
            b.vendor_request(0x82, 0, 0, 4)
        assert (e.value.code, e.value.text) == (-9, "Pipe error")
        assert str(e.value) == "vendor request 0x82 failed: Pipe error"


def test_bad_arguments_reach_nothing(board_dev):
    with quarn.open() as b:
        before = len(board_dev.control_setups())
        cases = [
            ((256, 0, 0, 1), ValueError, "request must be from 0 to 255"),
            ((0x81, -1, 0, 1), ValueError, "value must be from 0 to 65535"),
            ((0x81, 0, 65536, 1), ValueError, "index must be from 0 to 65535"),
            ((0x81, 0, 0, 4097), ValueError, "length must be from 0 to 4096"),
            ((0x81, 0, 0, 65535), ValueError, "length must be from 0 to 4096"),
            ((0x81, 0, 0, 1.0), TypeError, "reads from the board"),
            ((np.float64(1), 0, 0, 1), TypeError, "request must be an integer, not float64"),
            ((0x81, 0, 0, b"x"), TypeError, "reads from the board"),
            ((0x05, 0, 0, 4), TypeError, "writes to the board"),
            ((0x05, 0, 0, "text"), TypeError, "writes to the board"),
            ((0x05, 0, 0, bytes(4097)), ValueError, "at most 4096 bytes, not 4097"),
            ((0x05, 0, 0, np.int64(4)), TypeError, "writes to the board"),
            ((0x05, 0, 0, np.empty(4, dtype=object)), TypeError, "holds Python objects"),
            ((0x05, 0, 0, np.zeros((4, 4))[:, 0]), ValueError, "C-contiguous"),
        ]
        for args, error, message in cases:
            with pytest.raises(error, match=message):
                b.vendor_request(*args)
        assert len(board_dev.control_setups()) == before
