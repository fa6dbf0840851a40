"""Listing and opening boards, and what closes them."""

import gc
import os

import pytest

import quarn
from conftest import FX2, add_board


def test_board_list(bus):
    add_board(bus, "A-1")
    bus.add(*FX2)
    add_board(bus, "B-2")
    boards = quarn.boards()
    assert [(b.index, b.serial, b.usb_id, b.port_path, b.address) for b in boards] == [
        (0, "A-1", "1209:0001", "1-97", 2),
        (1, "B-2", "1209:0001", "1-95", 4),
    ]
    assert all(b.bus == 1 and b.speed == 3 and b.accessible and not b.fx2 for b in boards)
    assert (boards[0].manufacturer, boards[0].product) == ("maker", "board")
    # A board's index is open()'s, which counts no FX2; the FX2's counts both.
    with_fx2 = quarn.boards(fx2=True)
    assert [(b.index, b.fx2, b.usb_id) for b in with_fx2] == [
        (0, False, "1209:0001"), (1, True, "04b4:8613"), (1, False, "1209:0001")]


def test_open_by_index_and_serial(bus):
    add_board(bus, "A-1")
    add_board(bus, "B-2")
    with quarn.open(serial="B-2") as b:
        assert not b.closed
    with quarn.open(1) as b:
        assert b.vendor_request(0x81, 0, 0, 2) == b""
    # A serial that is not there: the message lists those that are.
    for kwargs, message in (({"index": 2}, "no board at index 2"),
                            ({"serial": "C-3"}, "no board with serial 'C-3'; serials present: "
                                                "A-1, B-2")):
        with pytest.raises(quarn.USBError) as e:
            quarn.open(**kwargs)
        assert e.value.code == -5 and e.value.text == "Entity not found"
        assert str(e.value).startswith(message), str(e.value)


def test_bad_open_arguments(bus):
    add_board(bus, "A-1")
    cases = [
        ({"index": -1}, ValueError, "index must be from 0"),
        ({"interface": 256}, ValueError, "interface must be from 0 to 255"),
        ({"alt": -1}, ValueError, "alt must be from 0 to 255"),
        ({"serial": ""}, ValueError, "serial must not be empty"),
        ({"serial": 5}, TypeError, "serial must be a str or None"),
        ({"index": "0"}, TypeError, ""),
        ({"index": 1.5}, TypeError, "index must be an integer, not float"),
        # The library ends a serial at a NUL: this one would have opened A-1.
        ({"serial": "A-1\x00junk"}, ValueError, "serial must not contain a NUL"),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error, match=message):
            quarn.open(**kwargs)


def test_interface_the_board_lacks(bus):
    add_board(bus, "A-1")
    with pytest.raises(quarn.USBError) as e:
        quarn.open(interface=1)
    assert e.value.code == -5
    assert "cannot open the board with interface 1" in str(e.value)


# The emulated board lets one handle hold its interface at a time, as the
# kernel does: a second open is busy until the first handle is closed.
def test_context_manager_and_collection_close_the_board(bus):
    add_board(bus, "A-1")
    with quarn.open() as b:
        with pytest.raises(quarn.USBError) as e:
            quarn.open()
        assert e.value.code == -6  # busy
    assert b.closed
    with pytest.raises(ValueError, match="the board is closed"):
        b.vendor_request(0x81, 0, 0, 1)
    with pytest.raises(ValueError, match="the board is closed"):
        b.rx()

    b = quarn.open()
    del b
    gc.collect()
    quarn.open().close()


def test_closing_a_board_closes_its_streams(bus):
    add_board(bus, "A-1")
    b = quarn.open()
    rx = b.rx()
    tx = b.tx()
    b.close()
    assert rx.closed and tx.closed
    with pytest.raises(ValueError, match="the stream is closed"):
        rx.read(10)
    with quarn.open() as again, again.rx() as rx:
        assert len(rx.read(1000)) == 1000
    assert rx.closed


# A device's strings are its own to choose: the attributes give them as they
# are, the repr shows them safe for a terminal.
def test_device_strings_are_escaped_in_the_repr(bus):
    hostile = "\x1b]2;pwned\x07\x1b[31m RED\r\nFAKE\\"
    add_board(bus, hostile)
    (info,) = quarn.boards()
    assert info.serial == hostile
    text = repr(info)
    assert "serial='\\x1b]2;pwned\\x07\\x1b[31m RED\\x0d\\x0aFAKE\\\\'" in text
    assert all(32 <= ord(c) < 127 for c in text), text


def test_the_version_is_the_librarys():
    assert quarn.__version__ == os.environ["QUARN_TEST_VERSION"]
