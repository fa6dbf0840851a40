"""What only a fresh interpreter shows: the module's first calls made by
several threads at once, and the interpreter's exit while daemon threads
stream.  Each case runs in a child interpreter with a bus of its own."""

import subprocess
import sys
import textwrap
import time

import pytest

# numpy is left out: it imports what the module's first calls may import.
PRELUDE = """
import sys, threading, time
import quarn_testbus, quarn
bus = quarn_testbus.Bus()
dev = bus.add(0x1209, 0x0001)
dev.answer_vendor_in(0x81, b"\\x01\\x02")


def ends_slowly():
    # What a program may still do once its main thread has returned: an
    # object that the interpreter's last collection finds takes its time,
    # with the GIL released, while the interpreter finalizes.  And the
    # interpreter clears a module's names in order: a request on a bus that
    # has gone waits for ever, so the board goes first.
    import gc
    gc.disable()
    class Slow:
        def __del__(self, sleep=time.sleep):
            sleep(0.3)
    cycle = Slow()
    cycle.me = cycle
    g = globals()
    for name in ("dev", "bus"):
        g[name] = g.pop(name)
"""


def run_child(body, timeout=30):
    """Runs PRELUDE + body in a new interpreter; (status, stderr, seconds)."""
    t0 = time.monotonic()
    try:
        r = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                           capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child hung for {timeout} s")
    return r.returncode, r.stderr, time.monotonic() - t0


# Every first call of the module, made by four threads at once.  The first
# integer check used to import numbers inside a function-local static: the
# import gave up the GIL, another thread took it and waited on the static's
# guard, and neither moved again (8 runs in 8).
@pytest.mark.parametrize("round_", range(6))
def test_first_calls_from_several_threads_at_once(round_):
    status, err, _ = run_child("""
        b = quarn.open()
        start = threading.Barrier(4)
        answers = []
        def request():
            start.wait()
            answers.append(b.vendor_request(0x81, 0, 0, 2))
        threads = [threading.Thread(target=request) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        b.close()
        assert answers == [b"\\x01\\x02"] * 4, answers
    """, timeout=20)
    assert status == 0, err


# The main thread returns while daemon threads read, write, make requests
# and close and open streams: the interpreter ends each daemon thread when
# it takes the GIL back, which used to unwind through the scope that had
# released it: "terminate called without an active exception", status 134.
@pytest.mark.parametrize("rate", [1 << 20, 64 << 10, 4 << 10])
def test_exit_while_daemon_threads_stream(rate):
    status, err, _ = run_child(f"""
        import numpy as np
        dev.set_realtime({rate})
        b = quarn.open()
        def read():
            with b.rx() as rx:
                while True:
                    rx.read(1 << 16)
        def write():
            with b.tx() as tx:
                data = np.zeros(1 << 16, dtype=np.uint16)
                while True:
                    tx.write(data)
        def request():
            while True:
                b.vendor_request(0x81, 0, 0, 2)
        for target in (read, write, request, request):
            threading.Thread(target=target, daemon=True).start()
        time.sleep(0.5)
        ends_slowly()
    """)
    assert status == 0, err
    assert "terminate" not in err, err


# A daemon thread deep in one long read of a slow board does not hold up
# the exit: the read ends with what it has.
def test_exit_does_not_wait_for_a_long_read():
    status, err, secs = run_child("""
        dev.set_realtime(256 << 10)
        b = quarn.open()
        rx = b.rx(block_size=16384, nblocks=16)
        threading.Thread(target=lambda: rx.read(1 << 25), daemon=True).start()  # 2 minutes
        time.sleep(0.5)
        ends_slowly()
        sys.exit(0)
    """)
    assert status == 0, err
    assert secs < 10, f"the exit took {secs:.1f} s"


# The library's debug lines go to logging.DEBUG once the logger "quarn"
# takes them (the module asks for them at open); until then none are made.
def test_debug_lines_reach_logging_once_the_logger_takes_them():
    status, err, _ = run_child("""
        import logging
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append((record.levelno, record.getMessage()))
        log = logging.getLogger("quarn")
        log.addHandler(Keep())
        def stream():
            with quarn.open() as b, b.rx() as rx:
                rx.read(1 << 16)
        stream()
        assert not [m for level, m in records if level == logging.DEBUG], records
        log.setLevel(logging.DEBUG)
        stream()
        debug = [m for level, m in records if level == logging.DEBUG]
        assert debug and debug[0].startswith("quarn: endpoint 0x86: input stream started, "), debug
        assert any(m.startswith("quarn: endpoint 0x86: stream stopped after ") for m in debug), debug
    """)
    assert status == 0, err
