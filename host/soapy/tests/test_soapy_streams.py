"""Receive and transmit streams through SoapySDR's calls: every word in
order, conversions through SoapySDR's registry, timeouts, overflows and
underflows where the board's losses are, an unplug, and other threads."""

import threading
import time

import numpy as np
import pytest

import SoapySDR
from SoapySDR import (SOAPY_SDR_RX, SOAPY_SDR_TX, SOAPY_SDR_CS16, SOAPY_SDR_CF32,
                      SOAPY_SDR_TIMEOUT, SOAPY_SDR_OVERFLOW, SOAPY_SDR_UNDERFLOW,
                      SOAPY_SDR_STREAM_ERROR, SOAPY_SDR_NOT_SUPPORTED, SOAPY_SDR_END_BURST,
                      SOAPY_SDR_HAS_TIME)
from conftest import counting, counts_on, i_then_q


def rx_stream(d, fmt=SOAPY_SDR_CS16, args=None, activate=True):
    s = d.setupStream(SOAPY_SDR_RX, fmt, [0], args or {})
    if activate:
        assert d.activateStream(s) == 0
    return s


def read_words(d, s, n, chunk=65536, timeout_us=1000000):
    """n CS16 elements as 2n words, in reads of `chunk` elements."""
    out = np.empty(2 * n, dtype=np.uint16)
    got = 0
    while got < n:
        want = min(chunk, n - got)
        r = d.readStream(s, [out[2 * got:]], want, timeoutUs=timeout_us)
        assert r.ret > 0, r
        assert r.ret <= want
        got += r.ret
    return out


def timed(call):
    t0 = time.monotonic()
    r = call()
    return r, time.monotonic() - t0


# A board in real time: one on demand always has data ready, so the host
# never catches up with it and one overrun lasts for ever.
REAL_TIME = (4 << 20, 16384)


def test_cs16_read_of_several_mib_follows_the_pattern(board_dev, make):
    board_dev.set_realtime(*REAL_TIME)
    d = make({"driver": "quarn"})
    s = rx_stream(d)
    # Reads of sizes that cut blocks and packets anywhere.
    for chunk in (65536, 1000, 4096 + 3, 1):
        words = read_words(d, s, 1 << 18 if chunk > 1 else 300, chunk)
        assert counts_on(words), chunk
    d.deactivateStream(s)
    d.closeStream(s)


def test_cf32_read_is_cs16_over_32768(board_dev, make):
    board_dev.set_realtime(*REAL_TIME)
    d = make({"driver": "quarn"})
    s = rx_stream(d, SOAPY_SDR_CF32)
    n = 100000
    iq = np.empty(2 * n, dtype=np.float32)
    got = 0
    while got < n:
        r = d.readStream(s, [iq[2 * got:]], n - got, timeoutUs=1000000)
        assert r.ret > 0, r
        assert r.ret <= 4096, "one block at a time"
        got += r.ret
    words = (iq * 32768).astype(np.int32)
    assert np.array_equal(words / 32768, iq), "exact: a word over 32768"
    assert counts_on(words.astype(np.int16).view(np.uint16))
    d.closeStream(s)


# A stall ends the stream; activating it again streams from where the
# board goes on (the halt is cleared), and so does a device made anew.
def test_a_stream_goes_on_after_a_stall(board_dev, make):
    board_dev.stream_faults(stall_at=40960)
    d = make({"driver": "quarn"})
    s = rx_stream(d)
    buf = np.empty(1 << 15, dtype=np.uint16)
    results = []
    # A board on demand always has data: a host that was not run for a
    # moment may get an overflow, where the board lost nothing.
    while not results or results[-1] > 0 or results[-1] == SOAPY_SDR_OVERFLOW:
        results.append(d.readStream(s, [buf], 4096, timeoutUs=1000000).ret)
    assert results[-1] == SOAPY_SDR_STREAM_ERROR, results
    assert sum(r for r in results if r > 0) == 40960 // 4, results
    d.deactivateStream(s)
    for again in ("activated again", "made anew"):
        if again == "made anew":
            d.closeStream(s)
            board_dev.stream_faults(stall_at=board_dev.bytes_streamed() + 8192)
            s = rx_stream(d)
            while d.readStream(s, [buf], 4096, timeoutUs=1000000).ret > 0:
                pass
            d.closeStream(s)
            make.close()
            d = make({"driver": "quarn"})
            s = rx_stream(d, activate=False)
        first = board_dev.bytes_streamed() // 2
        assert d.activateStream(s) == 0
        r = d.readStream(s, [buf], 4096, timeoutUs=1000000)
        assert r.ret > 0, (again, r.ret)
        assert np.array_equal(buf[:2 * r.ret], counting(2 * r.ret, first)), again
        d.deactivateStream(s)
    d.closeStream(s)


# A read never waits much past its timeout: before activation (SoapyRemote's
# server reads in a loop before it activates), on a silent board, and a
# transmit stream's status when nothing happened.
@pytest.mark.parametrize("timeout_us", [0, 50000, 300000])
def test_timeouts_before_activation_and_on_a_silent_board(board_dev, make, timeout_us):
    board_dev.stream_faults(pause_at=0, pause_ms=3000)
    d = make({"driver": "quarn"})
    s = rx_stream(d, activate=False)
    buf = np.empty(8192, dtype=np.uint16)
    limit = timeout_us / 1e6 + 0.2
    for phase in ("before activation", "silent board"):
        r, secs = timed(lambda: d.readStream(s, [buf], 4096, timeoutUs=timeout_us))
        assert r.ret == SOAPY_SDR_TIMEOUT, phase
        assert timeout_us / 1e6 * 0.8 <= secs < limit, (phase, secs)
        if phase == "before activation":
            assert d.activateStream(s) == 0
    t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {})
    assert d.activateStream(t) == 0
    r, secs = timed(lambda: d.readStreamStatus(t, timeoutUs=timeout_us))
    assert r.ret == SOAPY_SDR_TIMEOUT
    assert secs < limit
    assert d.readStreamStatus(s, timeoutUs=timeout_us).ret == SOAPY_SDR_NOT_SUPPORTED
    d.closeStream(t)
    d.closeStream(s)


# Short timeouts end within about a millisecond of what they ask: a
# full-duplex loop that polls with them pays for every overshoot (the
# library's coarse clock made 1 ms into 4.4 ms).
def test_short_timeouts_end_soon_after_they_ask(board_dev, make):
    board_dev.stream_faults(pause_at=0, pause_ms=10000)
    d = make({"driver": "quarn"})
    s = rx_stream(d)
    t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {})
    assert d.activateStream(t) == 0
    buf = np.empty(8192, dtype=np.uint16)
    for timeout_us in (10, 1000, 10000):
        waits = sorted(timed(lambda: d.readStream(s, [buf], 4096, timeoutUs=timeout_us))[1]
                       for _ in range(30))
        median = waits[len(waits) // 2]
        assert timeout_us / 1e6 <= median < timeout_us / 1e6 + 0.002, (timeout_us, waits)
    d.closeStream(t)
    d.closeStream(s)


# A call without a buffer (Python's readStream(s, [], n)) is an error,
# not a crash; with no elements asked for, it does nothing.
def test_calls_without_a_buffer(board_dev, make, log):
    d = make({"driver": "quarn"})
    s = rx_stream(d)
    t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {})
    assert d.activateStream(t) == 0
    assert d.readStream(s, [], 100).ret == SOAPY_SDR_STREAM_ERROR
    assert d.writeStream(t, [], 100).ret == SOAPY_SDR_STREAM_ERROR
    assert d.readStream(s, [], 0).ret == 0
    assert log.of(SoapySDR.SOAPY_SDR_ERROR) == [
        "quarn: readStream of 100 elements without a buffer for channel 0",
        "quarn: writeStream of 100 elements without a buffer for channel 0"]
    # The streams go on.
    assert counts_on(read_words(d, s, 1000))
    d.closeStream(t)
    d.closeStream(s)


# The board has no clock: a timed start is refused, and says so.
def test_activation_at_a_time_is_not_supported(board_dev, make, log):
    d = make({"driver": "quarn"})
    s = rx_stream(d, activate=False)
    assert d.activateStream(s, SOAPY_SDR_HAS_TIME, 1000) == SOAPY_SDR_NOT_SUPPORTED
    assert log.of(SoapySDR.SOAPY_SDR_ERROR)[-1] == (
        "quarn: the board has no clock: the receive stream cannot start at a time "
        "(SOAPY_SDR_HAS_TIME); activate it without one")
    assert d.activateStream(s) == 0
    assert d.activateStream(s) == 0
    d.closeStream(s)


# A burst of receive (UHD's "num_samps_and_done", as rx_samples_to_file
# --nsamps asks): that many elements in order, SOAPY_SDR_END_BURST with
# the last when asked for, then nothing until another activation, which
# starts afresh.
@pytest.mark.parametrize("end_flag", [SOAPY_SDR_END_BURST, 0])
def test_a_burst_of_receive_gives_that_many_elements(board_dev, make, end_flag):
    board_dev.set_realtime(*REAL_TIME)
    d = make({"driver": "quarn"})
    s = rx_stream(d, activate=False)
    buf = np.empty(8000, dtype=np.uint16)
    for burst in (10000, 5000):
        assert d.activateStream(s, end_flag, 0, burst) == 0
        got, flags = [], 0
        while sum(len(g) for g in got) < 2 * burst:
            r = d.readStream(s, [buf], len(buf) // 2, timeoutUs=1000000)
            assert r.ret > 0, r
            assert not flags & SOAPY_SDR_END_BURST, "more after the end"
            got.append(buf[:2 * r.ret].copy())
            flags = r.flags
        words = np.concatenate(got)
        assert len(words) == 2 * burst
        # A later burst's stream begins with what the board's FIFO kept
        # from before it.
        assert i_then_q(words) and (burst != 10000 or counts_on(words))
        assert (flags & SOAPY_SDR_END_BURST) == end_flag
        r, secs = timed(lambda: d.readStream(s, [buf], len(buf), timeoutUs=200000))
        assert r.ret == SOAPY_SDR_TIMEOUT and secs >= 0.15, (r, secs)
    d.deactivateStream(s)
    d.closeStream(s)


# A reader that stalls longer than the blocks last: first every element up
# to the place of the gap, then one SOAPY_SDR_OVERFLOW, then the elements
# after it; the board's hole is within its FIFO after the place, and the
# sensors and the log say the same, with the place where the host caught up.
def test_a_stalled_reader_gets_one_overflow_where_the_gap_is(board_dev, make, log):
    fifo = 16384
    board_dev.set_realtime(1 << 20, fifo, 8 << 20)
    d = make({"driver": "quarn"})
    s = rx_stream(d, args={"block_size": "16384", "nblocks": "16"})
    buf = np.empty(1 << 16, dtype=np.uint16)
    before = 0
    results = []
    while len(results) < 200:
        r = d.readStream(s, [buf], 16384, timeoutUs=1000000)
        results.append(r.ret)
        if r.ret == SOAPY_SDR_OVERFLOW:
            break
        assert r.ret > 0, r
        assert counts_on(buf[:2 * r.ret])
        before += 4 * r.ret
        if before == 512 << 10:
            time.sleep(1.2)  # the 256 KiB of blocks last a quarter of a second
    assert results[-1] == SOAPY_SDR_OVERFLOW, results
    # After it, the stream jumps where the board lost data, within its FIFO.
    after = read_words(d, s, 1 << 17)
    jump = np.flatnonzero(after != counting(len(after), int(after[0]) & 0xFFF))
    assert len(jump) and 2 * jump[0] <= fifo, jump[:3]
    assert counts_on(after[jump[0]:])
    assert i_then_q(after), "the board loses whole samples"
    assert d.readSensor(SOAPY_SDR_RX, 0, "overruns") == "1"
    assert d.readSensor(SOAPY_SDR_RX, 0, "overrun_places") == str(before)
    start, end = d.readSensor(SOAPY_SDR_RX, 0, "overrun_spans").split("-")
    assert int(start) == before and before <= int(end) <= before + (2 << 20), end
    holes = board_dev.realtime()["losses"]
    assert holes and all(before <= h <= before + fifo for h in holes), (holes, before)
    assert "O" in log.of(SoapySDR.SOAPY_SDR_SSI)
    assert any(f"quarn: overrun at byte {before} of the stream on endpoint 6, caught up at "
               f"byte {end} (the host fell behind the board; data may be missing in between)"
               in m for m in log.of(SoapySDR.SOAPY_SDR_WARNING)), log.lines
    # Activating again starts afresh: the counts from 0, no overrun.  The
    # board's FIFO still holds what it made before the stop; then the
    # stream goes on from the board's present.
    d.deactivateStream(s)
    assert d.activateStream(s) == 0
    assert d.readSensor(SOAPY_SDR_RX, 0, "overruns") == "0"
    again = read_words(d, s, 1 << 16)
    assert counts_on(again[fifo // 2:])
    assert i_then_q(again)
    assert d.readSensor(SOAPY_SDR_RX, 0, "overruns") == "0"
    d.closeStream(s)


def board_words(n):
    return counting(n, 5)


# Every word reaches the board in order, in CS16 and through the registry
# from CF32; END_BURST sends what is queued.
@pytest.mark.parametrize("fmt", [SOAPY_SDR_CS16, SOAPY_SDR_CF32])
def test_transmit_delivers_every_word_in_order(board_dev, make, fmt):
    d = make({"driver": "quarn"})
    t = d.setupStream(SOAPY_SDR_TX, fmt, [0], {"block_size": "4096", "nblocks": "8"})
    assert d.activateStream(t) == 0
    words = board_words(2 * 200001)  # an odd number of elements: the last block is partial
    data = words if fmt == SOAPY_SDR_CS16 else words.view(np.int16).astype(np.float32) / 32768
    n = len(words) // 2
    sent = 0
    while sent < n:
        part = min(n - sent, 3000)
        flags = SOAPY_SDR_END_BURST if sent + part == n else 0
        r = d.writeStream(t, [data[2 * sent:]], part, flags, timeoutUs=1000000)
        assert r.ret > 0, r
        sent += r.ret
    assert board_dev.received() == words.tobytes()
    d.closeStream(t)


# Each burst that reached the board is told once by readStreamStatus (UHD
# waits for that acknowledgement), whether the write that ended it saw it
# go or the deactivation after it did (as uhd-soapysdr deactivates).
def test_the_end_of_each_burst_is_told(board_dev, make):
    board_dev.set_realtime(*REAL_TIME)
    d = make({"driver": "quarn"})
    t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {"block_size": "4096", "nblocks": "8"})
    words = board_words(2 * 4096)
    for timeout_us, deactivate in ((1000000, False), (0, True)):
        assert d.activateStream(t) == 0
        assert d.writeStream(t, [words], 4096, SOAPY_SDR_END_BURST, timeoutUs=timeout_us).ret == 4096
        if deactivate:
            assert d.deactivateStream(t) == 0
        statuses = []
        while (r := d.readStreamStatus(t, timeoutUs=200000)).ret != SOAPY_SDR_TIMEOUT:
            statuses.append((r.ret, r.flags & SOAPY_SDR_END_BURST))
        assert statuses == [(0, SOAPY_SDR_END_BURST)], (timeout_us, statuses)
    d.closeStream(t)


# Transmit conversions saturate at full scale: GNU Radio sinks are fed at
# amplitude 1.0, and SoapySDR's generic CF32 converter wraps +1.0 to -32768.
@pytest.mark.parametrize("fmt, values, words", [
    ("CF32", np.array([1, 0.5, -1, -1, 1.5, 0, 0.999, -1.5, np.nan, np.inf, -np.inf, 1e30,
                       0.5 / 32768, -0.99999], dtype=np.float32),
     [32767, 16384, -32768, -32768, 32767, 0, 32735, -32768, 0, 32767, -32768, 32767, 0, -32767]),
    ("CF64", np.array([1, 0.5, -1, -1, 1.5, 0, 0.999, -1.5, np.nan, np.inf, -np.inf, 1e300,
                       0.5 / 32768, -0.99999]),
     [32767, 16384, -32768, -32768, 32767, 0, 32735, -32768, 0, 32767, -32768, 32767, 0, -32767]),
    ("CS8", np.array([127, -128, 0, 1], dtype=np.int8), [127 << 8, -128 << 8, 0, 1 << 8]),
    ("CU8", np.array([255, 0, 128, 129], dtype=np.uint8), [127 << 8, -128 << 8, 0, 1 << 8]),
    ("CU16", np.array([65535, 0, 32768, 32769], dtype=np.uint16), [32767, -32768, 0, 1]),
])
def test_transmit_conversions_saturate(board_dev, make, fmt, values, words):
    d = make({"driver": "quarn"})
    t = d.setupStream(SOAPY_SDR_TX, fmt, [0], {"block_size": "512", "nblocks": "2"})
    assert d.activateStream(t) == 0
    n = len(values) // 2
    assert d.writeStream(t, [values], n, SOAPY_SDR_END_BURST, timeoutUs=1000000).ret == n
    assert np.frombuffer(board_dev.received(), dtype=np.int16).tolist() == words
    d.closeStream(t)


# A burst whose end never reaches the board (the board is gone, or takes
# nothing) is no success: the write that ends it, deactivateStream and
# readStreamStatus say SOAPY_SDR_STREAM_ERROR, and the log says why.
@pytest.mark.parametrize("fault", ["vanish", "never_completes"])
def test_a_burst_that_does_not_reach_the_board_fails(board_dev, make, log, fault):
    d = make({"driver": "quarn"})
    t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {"block_size": "4096", "nblocks": "8"})
    assert d.activateStream(t) == 0
    if fault == "vanish":
        board_dev.vanish()
    else:
        board_dev.bulk_out_never_completes()
    words = board_words(2000)
    r = d.writeStream(t, [words], 1000, SOAPY_SDR_END_BURST, timeoutUs=2000000)
    assert r.ret == SOAPY_SDR_STREAM_ERROR
    assert board_dev.received() == b""
    assert d.readStreamStatus(t, timeoutUs=100000).ret == SOAPY_SDR_STREAM_ERROR
    assert d.deactivateStream(t) == SOAPY_SDR_STREAM_ERROR
    assert log.of(SoapySDR.SOAPY_SDR_ERROR), log.lines
    d.closeStream(t)


# Closing a transmit stream, or unmaking the device, drops what is queued
# at once and says how much; deactivating it sends it first (a board that
# takes 64 KiB a second: a second here).
@pytest.mark.parametrize("end", ["closeStream", "unmake", "deactivateStream"])
def test_close_drops_what_is_queued_and_deactivate_sends_it(board_dev, make, log, end):
    board_dev.set_realtime(64 << 10, 16384, 8 << 20)
    d = make({"driver": "quarn"})
    t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {"block_size": "16384", "nblocks": "8"})
    assert d.activateStream(t) == 0
    words = board_words(1 << 15)  # 64 KiB
    assert d.writeStream(t, [words], len(words) // 2, timeoutUs=1000000).ret == len(words) // 2
    t0 = time.monotonic()
    if end == "deactivateStream":
        d.deactivateStream(t)
        assert board_dev.received() == words.tobytes()
        assert time.monotonic() - t0 > 0.5
        d.closeStream(t)
        return
    if end == "closeStream":
        d.closeStream(t)
    else:
        make.close()
    assert time.monotonic() - t0 < 0.5
    received = board_dev.received()
    assert len(received) < len(words) * 2
    assert received == words.tobytes()[:len(received)]
    assert any(f"quarn: {len(words) * 2 - len(received)} bytes written to the stream on endpoint 2 "
               "were not sent (the stream was closed)" in m
               for m in log.of(SoapySDR.SOAPY_SDR_WARNING)), log.lines


# A writer that pauses longer than the board's blocks last: the board runs
# dry where the pause began, readStreamStatus says SOAPY_SDR_UNDERFLOW once,
# and the sensors and the log say where.
def test_a_paused_writer_gets_an_underflow(board_dev, make, log):
    board_dev.set_realtime(1 << 20, 16384, 8 << 20)
    d = make({"driver": "quarn"})
    t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {"block_size": "16384", "nblocks": "8"})
    assert d.activateStream(t) == 0
    words = board_words(1 << 19)  # 1 MiB
    half = len(words) // 2

    def write(part):
        at = 0
        while at < len(part) // 2:
            r = d.writeStream(t, [part[2 * at:]], len(part) // 2 - at, timeoutUs=1000000)
            assert r.ret > 0, r
            at += r.ret

    write(words[:half])
    time.sleep(0.6)  # the board plays 128 KiB in an eighth of a second
    write(words[half:])
    assert d.readStreamStatus(t, timeoutUs=1000000).ret == SOAPY_SDR_UNDERFLOW
    assert d.readStreamStatus(t, timeoutUs=100000).ret == SOAPY_SDR_TIMEOUT
    r = d.writeStream(t, [words[:0]], 0, SOAPY_SDR_END_BURST, timeoutUs=2000000)
    assert r.ret == 0
    assert board_dev.received() == words.tobytes()
    assert d.readSensor(SOAPY_SDR_TX, 0, "underruns") == "1"
    assert d.readSensor(SOAPY_SDR_TX, 0, "underrun_places") == str(half * 2)
    start, end = d.readSensor(SOAPY_SDR_TX, 0, "underrun_spans").split("-")
    assert int(start) == half * 2 and half * 2 <= int(end) <= half * 4, end
    assert board_dev.realtime()["dry_spells"] == [half * 2]
    assert "U" in log.of(SoapySDR.SOAPY_SDR_SSI)
    assert any(f"quarn: underrun at byte {half * 2} of the stream on endpoint 2, caught up at "
               f"byte {end} (the board may have run out of data in between)" in m
               for m in log.of(SoapySDR.SOAPY_SDR_WARNING)), log.lines
    d.closeStream(t)


# An unplug while both streams run: each read and write returns
# SOAPY_SDR_STREAM_ERROR within a second and keeps returning it, and
# closing the streams and the device does not hang.
def test_unplug_while_streaming(board_dev, make, log):
    board_dev.set_realtime(1 << 20, 16384, 8 << 20)
    d = make({"driver": "quarn"})
    s = rx_stream(d, args={"block_size": "16384", "nblocks": "8"})
    t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {"block_size": "16384", "nblocks": "8"})
    assert d.activateStream(t) == 0
    buf = np.zeros(1 << 15, dtype=np.uint16)
    read_words(d, s, 1 << 15)
    board_dev.vanish()
    for call in (lambda: d.readStream(s, [buf], 8192, timeoutUs=100000),
                 lambda: d.writeStream(t, [buf], 8192, timeoutUs=100000)):
        t0 = time.monotonic()
        r = call()
        while r.ret != SOAPY_SDR_STREAM_ERROR and time.monotonic() - t0 < 1.5:
            assert r.ret > 0 or r.ret == SOAPY_SDR_TIMEOUT, r
            r = call()
        assert r.ret == SOAPY_SDR_STREAM_ERROR
        assert time.monotonic() - t0 < 1.0
        assert call().ret == SOAPY_SDR_STREAM_ERROR, "and it keeps returning it"
    # The library's reason is in the module's log.
    assert any("quarn: libusb_submit_transfer failed: No such device" in m
               for m in log.of(SoapySDR.SOAPY_SDR_ERROR)), log.lines
    # The error stays, and a program that retries at once (CubicSDR does)
    # waits out its timeout each time instead of spinning; also after the
    # streams are deactivated and activated again, which fails.
    for again in (False, True):
        if again:
            for st in (s, t):
                d.deactivateStream(st)
                assert d.activateStream(st) == SOAPY_SDR_STREAM_ERROR
        for call in (lambda: d.readStream(s, [buf], 8192, timeoutUs=100000),
                     lambda: d.writeStream(t, [buf], 8192, timeoutUs=100000)):
            results = [timed(call) for _ in range(3)]
            assert [r.ret for r, _ in results] == [SOAPY_SDR_STREAM_ERROR] * 3, again
            assert all(secs >= 0.09 for _, secs in results[1:]), (again, results)
    assert d.readStreamStatus(t, timeoutUs=100000).ret == SOAPY_SDR_STREAM_ERROR
    t0 = time.monotonic()
    d.closeStream(s)
    d.closeStream(t)
    make.close()
    assert time.monotonic() - t0 < 8


# A full-duplex program: a reader and a writer thread, while other threads
# ask settings, sensors and the transmit status, as SoapyRemote's server
# does; everything goes through, every word right.
def test_other_threads_while_both_streams_run(board_dev, make):
    board_dev.set_realtime(*REAL_TIME)
    d = make({"driver": "quarn", "rate": str(1 << 18)})
    s = rx_stream(d, args={"block_size": "16384", "nblocks": "32"})
    t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {"block_size": "16384", "nblocks": "32"})
    assert d.activateStream(t) == 0
    out = board_words(1 << 20)  # 2 MiB
    stop = threading.Event()
    errors = []
    looks = [0]

    def guarded(f):
        def run():
            try:
                f()
            except Exception as e:  # noqa: BLE001 - the test reports it
                errors.append(repr(e))
        return run

    def reader():
        words = read_words(d, s, 1 << 19)
        if not counts_on(words):
            errors.append("the words read broke the pattern")

    def writer():
        at = 0
        while at < len(out) // 2:
            r = d.writeStream(t, [out[2 * at:]], len(out) // 2 - at, timeoutUs=1000000)
            if r.ret <= 0:
                errors.append(f"write: {r.ret}")
                return
            at += r.ret
        d.writeStream(t, [out[:0]], 0, SOAPY_SDR_END_BURST, timeoutUs=2000000)

    def asker():
        while not stop.wait(0.001):
            assert d.getSampleRate(SOAPY_SDR_RX, 0) == 1 << 18
            assert dict(d.getHardwareInfo())["serial"] == "QE0000"
            assert d.readSensor(SOAPY_SDR_RX, 0, "overruns") in ("0", "1")
            d.readSensor(SOAPY_SDR_TX, 0, "underrun_places")
            d.getStreamMTU(s)
            looks[0] += 1

    def status():
        while not stop.wait(0):
            d.readStreamStatus(t, timeoutUs=50000)

    streams = [threading.Thread(target=guarded(f)) for f in (reader, writer)]
    others = [threading.Thread(target=guarded(f)) for f in (asker, status)]
    for th in streams + others:
        th.start()
    for th in streams:
        th.join(timeout=30)
    stop.set()
    for th in others:
        th.join(timeout=10)
    assert not any(th.is_alive() for th in streams + others)
    assert errors == []
    assert looks[0] > 10
    assert board_dev.received() == out.tobytes()
    d.closeStream(s)
    d.closeStream(t)


# Timeouts too long for the clock to count (SoapySDR's long, up to 2^63-1
# microseconds) wait as long as needed: before, each returned
# SOAPY_SDR_TIMEOUT at once, and the sum overflowed.
def test_the_longest_timeouts_wait(board_dev, make):
    forever = (1 << 63) - 1
    board_dev.set_realtime(64 << 10, 16384, 8 << 20)
    d = make({"driver": "quarn"})
    s = rx_stream(d, args={"block_size": "16384", "nblocks": "4"})
    buf = np.empty(1 << 14, dtype=np.uint16)
    t0 = time.monotonic()
    r = d.readStream(s, [buf], 8192, timeoutUs=forever)  # a quarter of a second of the board
    assert r.ret > 0 and time.monotonic() - t0 > 0.1, (r, time.monotonic() - t0)
    d.closeStream(s)

    t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {"block_size": "16384", "nblocks": "2"})
    assert d.activateStream(t) == 0
    status = []
    waiter = threading.Thread(target=lambda: status.append(d.readStreamStatus(t, timeoutUs=forever).ret))
    waiter.start()
    words = board_words(1 << 16)  # 128 KiB: the blocks hold 32
    sent = 0
    while sent < len(words) // 2:
        r = d.writeStream(t, [words[2 * sent:]], len(words) // 2 - sent, timeoutUs=forever)
        assert r.ret > 0, r
        sent += r.ret
    assert status == [], "readStreamStatus came back with nothing to say"
    time.sleep(0.8)  # the board runs dry
    assert d.writeStream(t, [words], 4096, timeoutUs=forever).ret == 4096
    waiter.join(timeout=5)
    assert status == [SOAPY_SDR_UNDERFLOW]
    d.closeStream(t)
