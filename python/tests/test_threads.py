"""A board shared by threads and closed under them, Ctrl-C in long calls,
and memory over many opens."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import quarn
from conftest import counting


def run_threads(targets):
    """Starts a thread per target; returns (threads, errors), where errors
    collects what each raised that it should not have."""
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as e:  # noqa: BLE001 - the test reports it
            errors.append(repr(e))

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    return threads, errors


def until_closed(call, closed_message):
    """Calls `call` until it meets the closed board or stream."""
    while True:
        try:
            call()
        except ValueError as e:
            assert closed_message in str(e), e
            return


# Vendor requests, a reader, a writer and two closers at once: every call
# either works or says the board (or stream) is closed, and close() ends
# with the handle gone.  Before, this aborted in libusb or crashed.
@pytest.mark.parametrize("round_", range(4))
def test_threads_using_a_board_while_two_close_it(board_dev, round_):
    b = quarn.open()
    rx = b.rx(block_size=4096, nblocks=8)
    tx = b.tx(block_size=4096, nblocks=8)
    pos = [0]

    def read():
        def once():
            chunk = rx.read(8192)
            assert np.array_equal(chunk, counting(len(chunk), pos[0]))
            pos[0] += len(chunk)
        until_closed(once, "the stream is closed")

    def request():
        until_closed(lambda: b.vendor_request(0x81, 0, 0, 2), "the board is closed")

    def write():
        until_closed(lambda: tx.write(bytes(8192)), "the stream is closed")

    def open_more():
        # A second stream on a busy endpoint is refused; the board's close
        # ends it with "closed".
        def once():
            try:
                b.rx()
            except ValueError as e:
                if "has a stream already" in str(e):
                    return
                raise
            raise AssertionError("a second stream on endpoint 6 opened")
        until_closed(once, "the board is closed")

    users, errors = run_threads([read, request, request, request, write, open_more])
    time.sleep(0.05 + 0.05 * round_)
    closers, close_errors = run_threads([b.close, b.close])
    for t in closers + users:
        t.join(timeout=10)
        assert not t.is_alive(), "a call or a close did not end"
    assert errors == [] and close_errors == []
    assert b.closed and rx.closed and tx.closed
    assert pos[0] > 0
    # The interface is free again.
    quarn.open().close()


# close() from another thread ends a long read within a moment, with the
# words read so far, all of them right.
def test_close_ends_a_read_in_progress(board_dev):
    board_dev.set_realtime(1 << 20)  # 64 MiB would take a minute
    b = quarn.open()
    rx = b.rx(block_size=16384, nblocks=64)
    got = {}
    reader = threading.Thread(target=lambda: got.update(words=rx.read(1 << 25)))
    reader.start()
    time.sleep(0.3)
    b.close()
    reader.join(timeout=5)
    assert not reader.is_alive()
    words = got["words"]
    assert 0 < len(words) < 1 << 25
    assert np.array_equal(words, counting(len(words)))
    with pytest.raises(ValueError, match="the stream is closed"):
        rx.read(1)


def interrupt_main_after(seconds):
    """Sends SIGINT to the main thread, as Ctrl-C does, after `seconds`;
    returns the thread and the time it was sent at."""
    sent = {}
    main = threading.main_thread().ident

    def send():
        time.sleep(seconds)
        sent["at"] = time.monotonic()
        signal.pthread_kill(main, signal.SIGINT)

    t = threading.Thread(target=send)
    t.start()
    return t, sent


# Ctrl-C during a read that data keeps flowing into raises at once, and the
# words read so far come first on the next read.  Before, it came when the
# whole read had finished, and the words were thrown away.
def test_ctrl_c_interrupts_a_long_read_and_keeps_its_data(board_dev):
    board_dev.set_realtime(1 << 20)
    with quarn.open() as b, b.rx(block_size=16384, nblocks=64) as rx:
        t, sent = interrupt_main_after(0.5)
        with pytest.raises(KeyboardInterrupt):
            rx.read(1 << 25)  # 64 MiB: a minute
        late = time.monotonic() - sent["at"]
        t.join()
        assert late < 2.0, f"KeyboardInterrupt came {late:.2f} s after the signal"
        words = rx.read(1 << 18)
        assert np.array_equal(words, counting(len(words)))
        assert rx.overruns == 0


# The same for a write to a board that takes its data slowly; leaving the
# with block on the interrupt drops what is queued instead of flushing it.
def test_ctrl_c_interrupts_a_long_write(board_dev):
    board_dev.set_realtime(256 << 10)
    data = np.arange(4 << 20, dtype=np.uint16)  # 8 MiB: half a minute
    with quarn.open() as b:
        t, sent = interrupt_main_after(0.5)
        with pytest.raises(KeyboardInterrupt):
            with b.tx(block_size=16384, nblocks=16) as tx:
                tx.write(data)
        late = time.monotonic() - sent["at"]
        t.join()
        assert tx.closed
        assert late < 2.0, f"the write and close ended {late:.2f} s after the signal"
    received = board_dev.received()
    assert 0 < len(received) < data.nbytes
    assert received == data.tobytes()[:len(received)]


# A caller that goes on after Ctrl-C writes from where the interrupted
# write got to, as its exception says: the board gets every byte once, in
# order.  Before, nothing said how many had been queued.
def test_ctrl_c_in_a_write_says_how_much_was_queued(board_dev):
    board_dev.set_realtime(1 << 20)
    data = np.arange(1 << 20, dtype=np.uint16)  # 2 MiB: two seconds
    raw = memoryview(data).cast("B")
    with quarn.open() as b, b.tx(block_size=16384, nblocks=16) as tx:
        t, _ = interrupt_main_after(0.5)
        with pytest.raises(KeyboardInterrupt) as interrupted:
            tx.write(data)
        t.join()
        queued = interrupted.value.bytes_written
        assert 0 < queued < len(raw)
        assert tx.bytes_written == queued
        assert tx.write(raw[queued:]) == len(raw) - queued
        assert tx.bytes_written == len(raw)
        tx.flush()
    assert board_dev.received() == data.tobytes()


# Ctrl-C while a flush, or a close that flushes, waits for a board that
# plays slowly: it ends within a second, the rest is dropped, and the
# exception says how many bytes that is.  Before, it waited for the board
# to play all of it (half a minute here).
@pytest.mark.parametrize("call", ["flush", "close"])
def test_ctrl_c_ends_a_flush_and_drops_the_rest(board_dev, call):
    board_dev.set_realtime(32 << 10)
    data = np.arange(256 << 10, dtype=np.uint16)  # 512 KiB: sixteen seconds
    with quarn.open() as b:
        tx = b.tx(block_size=16384, nblocks=64)
        assert tx.write(data) == data.nbytes
        t, sent = interrupt_main_after(0.5)
        with pytest.raises(KeyboardInterrupt) as interrupted:
            getattr(tx, call)()
        late = time.monotonic() - sent["at"]
        t.join()
        assert late < 1.5, f"{call}() ended {late:.2f} s after the signal"
        not_sent = interrupted.value.bytes_not_sent
        assert 0 < not_sent < data.nbytes
        assert tx.closed == (call == "close")
        if call == "flush":
            # What follows goes out after what the board took.
            tx.write(data[:1024])
            tx.close()
    received = board_dev.received()
    taken = data.nbytes - not_sent
    assert received[:taken] == data.tobytes()[:taken]
    assert len(received) == taken + (2048 if call == "flush" else 0)


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


# Each open used to keep the device list of its context for good, about
# 0.6 KiB.  The emulator's own bookkeeping grows by some 90 bytes an open.
def test_memory_stays_flat_over_many_opens(board_dev):
    for _ in range(100):
        quarn.open().close()
    before = rss_kib()
    for _ in range(1000):
        quarn.open().close()
    grown = rss_kib() - before
    assert grown < 300, f"1000 opens grew the process by {grown} KiB"
