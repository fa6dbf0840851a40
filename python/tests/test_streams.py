"""Receive and transmit streams: every word checked, both at once, failures."""

import threading
import time
import tracemalloc

import numpy as np
import pytest

import quarn
from conftest import counting
from testbus_fixtures import wait_sleeping


def test_capture_is_the_counting_pattern(board_dev):
    words = 3 << 20  # 6 MiB
    with quarn.open() as b, b.rx(block_size=16384, nblocks=16) as rx:
        got = rx.read(words)
        assert got.dtype == np.uint16 and len(got) == words
        assert np.array_equal(got, counting(words))
        # More, into the caller's arrays, of any dtype, going on from there.
        buf = np.empty(100000, dtype=np.uint16)
        assert rx.read_into(buf) == 100000
        assert np.array_equal(buf, counting(100000, words))
        raw = bytearray(1001)  # odd: whole words only
        assert rx.read_into(raw) == 500
        assert np.array_equal(np.frombuffer(raw[:1000], dtype=np.uint16),
                              counting(500, words + 100000))


def test_read_into_allocates_nothing(board_dev):
    with quarn.open() as b, b.rx() as rx:
        buf = np.empty(1 << 16, dtype=np.uint16)
        rx.read_into(buf)
        tracemalloc.start()
        before = tracemalloc.take_snapshot()
        for _ in range(20):
            rx.read_into(buf)
        grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(before, "filename"))
        tracemalloc.stop()
        assert grown < 4096, grown


def test_chunks_and_iteration(board_dev):
    with quarn.open() as b, b.rx() as rx:
        sizes = [len(c) for c in rx.chunks(30000, total=100000)]
        assert sizes == [30000, 30000, 30000, 10000]
        first = next(iter(rx))
        assert len(first) == 65536
        assert np.array_equal(first, counting(65536, 100000))
        with pytest.raises(ValueError):
            next(rx.chunks(0))


def test_transmit_reaches_the_board(board_dev):
    rng = np.random.default_rng(5)
    data = rng.integers(0, 1 << 16, size=300001, dtype=np.uint16)
    with quarn.open() as b:
        with b.tx(block_size=512, nblocks=8) as tx:
            assert tx.write(data) == data.nbytes
            assert tx.write(b"tail") == 4
            assert tx.write(memoryview(bytearray(b"x" * 100))[::1]) == 100
        assert tx.closed  # and flushed on the way
    assert board_dev.received() == data.tobytes() + b"tail" + b"x" * 100


def test_full_duplex_from_two_threads(board_dev):
    words = 1 << 20  # 2 MiB each way
    data = np.arange(words, dtype=np.uint16) * 7
    result = {}
    with quarn.open() as b, b.rx() as rx, b.tx() as tx:
        def receive():
            result["rx"] = rx.read(words)

        reader = threading.Thread(target=receive)
        reader.start()
        tx.write(data)
        tx.flush()
        reader.join()
    assert np.array_equal(result["rx"], counting(words))
    assert board_dev.received() == data.tobytes()


# A read that waits on a quiet board holds no lock that the other thread
# needs: the transmit goes on and ends while the read still waits.
def test_blocking_read_releases_the_gil(board_dev):
    # The pause leaves the transmit seconds to spare on a busy machine.
    board_dev.stream_faults(pause_at=64 << 10, pause_ms=6000)
    times = {}
    with quarn.open() as b, b.rx() as rx, b.tx() as tx:
        def receive():
            times["thread"] = threading.get_native_id()
            got = rx.read(1 << 20)
            times["read"] = (time.monotonic(), len(got))

        reader = threading.Thread(target=receive)
        reader.start()
        while "thread" not in times:
            time.sleep(0.001)
        wait_sleeping(times["thread"])  # the read waits on the pause
        tx.write(bytes(512 << 10))
        tx.flush()
        times["written"] = time.monotonic()
        reader.join()
    assert times["read"][1] == 32 << 10  # what came before the pause
    assert times["written"] < times["read"][0]


def test_disconnect_raises_after_the_data(board_dev, caplog, capfd):
    board_dev.stream_faults(vanish_at=1 << 20)
    got = 0
    with quarn.open() as b, b.rx(block_size=16384, nblocks=8) as rx:
        with pytest.raises(quarn.USBError) as e:
            while True:
                chunk = rx.read(100000)
                assert np.array_equal(chunk, counting(len(chunk), got))
                got += len(chunk)
    assert got == (1 << 20) // 2
    assert e.value.code == -4
    assert e.value.text == "No such device (it may have been disconnected)"
    # The library's own lines went to logging, not to standard error.
    lines = [(r.name, r.levelname, r.getMessage()) for r in caplog.records]
    assert ("quarn", "ERROR", "quarn: libusb_submit_transfer failed: No such device (it may "
            "have been disconnected)") in lines, lines
    assert "quarn:" not in capfd.readouterr().err


# A stall raises; the next stream on the endpoint, on the same board or
# on the board opened again, streams from where the board goes on.
def test_stall_raises_and_the_next_stream_goes_on(board_dev):
    board_dev.stream_faults(stall_at=40960)
    with quarn.open() as b:
        with b.rx() as rx:
            assert len(rx.read(40960 // 2)) == 40960 // 2
            with pytest.raises(quarn.USBError) as e:
                rx.read(10)
            assert (e.value.code, e.value.text) == (-9, "Pipe error")
        first = board_dev.bytes_streamed() // 2
        with b.rx() as rx:
            assert np.array_equal(rx.read(4096), counting(4096, first))
    board_dev.stream_faults(stall_at=board_dev.bytes_streamed() + 8192)
    with quarn.open() as b, b.rx() as rx:
        with pytest.raises(quarn.USBError):
            while True:
                rx.read(4096)
    first = board_dev.bytes_streamed() // 2
    with quarn.open() as b, b.rx() as rx:
        assert np.array_equal(rx.read(4096), counting(4096, first))


def test_transmit_that_the_board_never_takes(board_dev):
    board_dev.bulk_out_never_completes()
    with quarn.open() as b:
        tx = b.tx()
        tx.write(bytes(10000))
        with pytest.raises(quarn.USBError) as e:
            tx.flush()
        assert e.value.code == -7  # timed out
        tx.close()
    assert board_dev.received() == b""


def test_bad_stream_arguments(board_dev):
    with quarn.open() as b:
        cases = [
            ({"block_size": 1000}, ValueError,
             "block size 1000 is not a multiple of 512 from 512 to 16384"),
            ({"nblocks": 0}, ValueError, "0 blocks, at least 1 needed"),
            ({"block_size": 16384, "nblocks": 2000}, ValueError,
             "need 33792000 bytes of usbfs memory, over the 16777216"),
            ({"nblocks": 2147483647}, ValueError,
             "2147483647 blocks, more than the 16384 that a stream may have"),
            ({"endpoint": 16}, ValueError, "endpoint must be from 1 to 15"),
            ({"endpoint": "6"}, TypeError, ""),
        ]
        for kwargs, error, message in cases:
            with pytest.raises(error, match=message):
                b.rx(**kwargs)
        with pytest.raises(quarn.USBError) as e:
            b.rx(endpoint=5)  # the interface has no endpoint 5
        assert e.value.code == -1
        with b.rx() as rx, b.tx() as tx:
            with pytest.raises(TypeError, match="a receive stream cannot write"):
                rx.write(b"x")
            with pytest.raises(TypeError, match="a transmit stream cannot read"):
                tx.read(1)
            with pytest.raises(ValueError, match="words must be from 0"):
                rx.read(-1)
            with pytest.raises(TypeError, match="writable buffer"):
                rx.read_into(b"immutable")
            with pytest.raises(ValueError, match="C-contiguous"):
                rx.read_into(np.zeros((8, 8), dtype=np.uint16)[:, 1])
            with pytest.raises(TypeError):
                tx.write("text")
            with pytest.raises(TypeError, match="a receive stream cannot flush"):
                rx.flush()
            # Arrays of Python objects hold pointers: reading over them
            # crashed, writing them sent addresses.
            for objects in (np.empty(4, dtype=object), np.zeros(2, dtype=[("a", "O"), ("b", "<u2")])):
                with pytest.raises(TypeError, match="holds Python objects"):
                    rx.read_into(objects)
                with pytest.raises(TypeError, match="holds Python objects"):
                    tx.write(objects)
            # One stream per endpoint and direction: a second split the data.
            with pytest.raises(ValueError, match="input endpoint 6 has a stream already"):
                b.rx()
            with pytest.raises(ValueError, match="output endpoint 2 has a stream already"):
                b.tx(endpoint=np.int64(2))
        assert board_dev.received() == b""


def test_numpy_integers_are_integers(board_dev):
    with quarn.open(np.int64(0)) as b:
        with b.rx(np.uint8(6), np.int64(4096), np.int32(8)) as rx:
            assert np.array_equal(rx.read(np.int64(1000)), counting(1000))
        # The endpoint is free again once its stream is closed.
        with b.rx() as rx:
            assert len(rx.read(10)) == 10


# A board in real time: reading that keeps up loses nothing and counts
# nothing; a stall longer than the buffers last is counted, and its span,
# from where it began to where the host caught up, holds the board's holes
# (within its FIFO); it stays counted after close().
def test_overruns_count_a_stall_and_nothing_else(board_dev):
    board_dev.set_realtime(512 << 10, 16384, 1 << 20)
    with quarn.open() as b:
        rx = b.rx(block_size=16384, nblocks=16)
        with rx:
            rx.read(128 << 10)
            assert (rx.overruns, rx.overrun_places, rx.overrun_spans) == (0, [], [])
            time.sleep(1.2)
            rx.read(512 << 10)
            assert rx.overruns >= 1
            places, spans = rx.overrun_places, rx.overrun_spans
        assert [start for start, _ in spans] == places
        assert all(end is not None and start <= end for start, end in spans), spans
        holes = board_dev.realtime()["losses"]
        assert holes
        assert all(any(start <= h <= end + 16384 for start, end in spans) for h in holes), \
            (holes, spans)
        assert rx.closed and (rx.overrun_places, rx.overrun_spans) == (places, spans)
        with pytest.raises(AttributeError, match="counts overruns, not underruns"):
            rx.underruns
        with b.tx() as tx:
            assert not hasattr(tx, "overruns")


# An overrun counts once the words read have reached it: the words already
# received before the board lost data are all there, and a reader that
# stops before the place has lost nothing.
def test_an_overrun_counts_once_the_reader_reaches_it(board_dev):
    board_dev.set_realtime(512 << 10, 16384, 1 << 20)
    with quarn.open() as b:
        with b.rx(block_size=16384, nblocks=16) as rx:
            first = rx.read(32 << 10)          # 64 KiB
            time.sleep(1.2)                     # the 256 KiB of blocks fill, and more is lost
            second = rx.read(32 << 10)          # a block goes out again: the overrun
            assert (rx.overruns, rx.overrun_places) == (0, []), "it lies past the words read"
            assert np.array_equal(np.concatenate([first, second]), counting(64 << 10))
            rx.read(256 << 10)                  # 512 KiB more: past it
            assert rx.overruns == 1
            place = rx.overrun_places[0]
            assert 128 << 10 < place <= 320 << 10
        assert rx.overruns == 1
    assert all(place <= h <= place + 16384 for h in board_dev.realtime()["losses"])


def test_underruns_count_a_pause_in_the_writing(board_dev):
    board_dev.set_realtime(512 << 10, 16384, 1 << 20)
    data = np.arange(256 << 10, dtype=np.uint16)  # 512 KiB
    with quarn.open() as b, b.tx(block_size=16384, nblocks=8) as tx:
        tx.write(data[:64 << 10])
        tx.write(data[64 << 10:128 << 10])
        time.sleep(0.8)  # the board plays 128 KiB in a quarter of a second
        tx.write(data[128 << 10:])
        tx.flush()
        assert (tx.underruns, tx.underrun_places) == (1, [256 << 10])
        [(start, end)] = tx.underrun_spans
        assert start == 256 << 10 and end is not None and start <= end <= 512 << 10, end
    assert board_dev.realtime()["dry_spells"] == [256 << 10]
    assert board_dev.received() == data.tobytes()
