"""A board on another machine through SoapyRemote, on localhost: the
board's machine runs SoapySDRServer on the emulated bus, and this process
is the client (driver=remote).  Debian 12's server needs an avahi daemon
to start: as root, with none running, the test starts one of its own on a
private system bus."""

import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import SoapySDR
from SoapySDR import SOAPY_SDR_RX, SOAPY_SDR_TX, SOAPY_SDR_CS16, SOAPY_SDR_END_BURST
import programs
import remote_server
from conftest import counting

EMU = os.environ["QUARN_EMU"]


@pytest.fixture(scope="module")
def dns_sd_env():
    try:
        with remote_server.dns_sd() as env:
            yield env
    except remote_server.Unavailable as e:
        pytest.skip(str(e))


@pytest.fixture
def server(dns_sd_env):
    servers = []

    def start(*emu_args):
        servers.append(remote_server.Server(dns_sd_env, EMU, emu_args))
        return servers[-1]

    yield start
    for s in servers:
        if s.p.poll() is None:
            s.stop()


def test_the_remote_device_is_the_board(server, make):
    srv = server("-b", "2")
    d = make(srv.args(**{"remote:serial": "QE0001"}))
    info = dict(d.getHardwareInfo())
    assert (d.getDriverKey(), d.getHardwareKey(), info["serial"]) == (
        "quarn", "emulated board", "QE0001")
    assert "remote:version" in info
    assert d.readSensor(SOAPY_SDR_RX, 0, "overruns") == "0"


# Each protocol on a board of its own: a board's FIFO keeps what it made
# while no stream ran, so a second stream on it begins with that.  A FIFO
# of a second: the server's reader, on a machine busy with other tests, may
# not be run for longer than 16 KiB last (once, in a package build).
@pytest.mark.parametrize("prot", ["tcp", "udp"])
def test_every_word_through_the_server(server, make, prot):
    srv = server("-R", "1M", "-B", "8M", "-F", "1M")
    d = make(srv.args())
    s = d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, [0], {"remote:prot": prot})
    assert d.activateStream(s) == 0
    n = 1 << 18  # 1 MiB
    words = np.empty(2 * n, dtype=np.uint16)
    got = 0
    while got < n:
        r = d.readStream(s, [words[2 * got:]], n - got, timeoutUs=2000000)
        assert r.ret > 0, r.ret
        got += r.ret
    assert np.array_equal(words, counting(2 * n)), np.flatnonzero(words != counting(2 * n))[:3]
    assert d.readSensor(SOAPY_SDR_RX, 0, "overruns") == "0"
    d.deactivateStream(s)
    d.closeStream(s)

    t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {"remote:prot": prot})
    assert d.activateStream(t) == 0
    out = counting(2 * n, 7)
    sent = 0
    while sent < n:
        r = d.writeStream(t, [out[2 * sent:]], n - sent,
                          SOAPY_SDR_END_BURST if sent + 4096 >= n else 0, timeoutUs=2000000)
        assert r.ret > 0, r.ret
        sent += r.ret
    # The server drops what it has not yet handed to the board when the
    # client deactivates: first all of it reaches the board.
    srv.wait_received(len(out.tobytes()))
    d.deactivateStream(t)
    d.closeStream(t)
    make.close()
    assert srv.stop() == out.tobytes()


# A client that stalls: every element before each overflow reaches it.
# The server reads again at once with no timeout after each read, and sends
# an error of that second read in place of the first one's elements (584 of
# them at each overflow here, before the module held the overflow back for
# the next call).
def test_a_stalled_client_gets_every_element_before_the_overflow(server, make):
    srv = server("-R", "4M", "-p", "sequence")
    d = make(srv.args())
    s = d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, [0], {"remote:prot": "tcp"})
    assert d.activateStream(s) == 0
    buf = np.empty(1 << 16, dtype=np.uint32)
    got = 0
    stalled = False
    while True:
        r = d.readStream(s, [buf], len(buf), timeoutUs=2000000)
        if r.ret == SoapySDR.SOAPY_SDR_OVERFLOW:
            break
        assert r.ret > 0, r.ret
        assert np.array_equal(buf[:r.ret], np.arange(got, got + r.ret, dtype=np.uint32)), got
        got += r.ret
        if got >= 1 << 18 and not stalled:
            stalled = True
            time.sleep(2.5)  # the sockets, the server's blocks and the board's FIFO fill
        assert got < 1 << 25, "no overflow"
    first = int(d.readSensor(SOAPY_SDR_RX, 0, "overrun_places").split(",")[0])
    assert got * 4 == first
    d.deactivateStream(s)
    d.closeStream(s)


# A client killed while it transmits to a board that plays slowly: the
# server closes the stream and the device without playing what is queued
# (a megabyte: most of a minute at 20 KB/s), so the board is free for the
# next client at once: within a fifth of what playing the queue would take,
# which a busy machine's slow server and client still keep to.
def test_a_client_killed_while_transmitting_leaves_the_board_free(server):
    srv = server("-R", "20K")
    client = f"""
import numpy as np, SoapySDR, sys
from SoapySDR import SOAPY_SDR_TX, SOAPY_SDR_CS16
d = SoapySDR.Device({srv.args()!r})
t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {{"remote:prot": "tcp"}})
d.activateStream(t)
words = np.zeros(1 << 20, dtype=np.uint16)
print("writing", flush=True)
while True:
    d.writeStream(t, [words], 1 << 19, timeoutUs=100000)
"""
    c = subprocess.Popen([sys.executable, "-c", client], stdout=subprocess.PIPE)
    try:
        assert c.stdout.readline() == b"writing\n"
        srv.wait_received(16384)  # through the server to the board: its queue is full
    finally:
        c.kill()
        c.wait()
    t0 = time.monotonic()
    bound = 10
    while not SoapySDR.Device.enumerate(srv.args()):
        assert time.monotonic() - t0 < bound, "the board is still busy"
        time.sleep(0.05)
    d = SoapySDR.Device(srv.args())
    t = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, [0], {"remote:prot": "tcp"})
    assert d.activateStream(t) == 0
    d.closeStream(t)
    d.close()
    assert time.monotonic() - t0 < bound


# SoapySDRUtil's rate test as a client of the server (over SoapyRemote's
# default, UDP): it streams until Ctrl-C, and opens the board again.
def test_soapysdrutil_streams_through_the_server_and_again(server):
    srv = server(*programs.board(4 << 20))
    for seconds in (programs.SECONDS, programs.AGAIN_SECONDS):
        args = ",".join(f"{k}={v}" for k, v in srv.args(rate=1048576).items())
        p = subprocess.Popen(["SoapySDRUtil", f"--args={args}", "--rate=1048576",
                              "--direction=RX"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True)
        # It streams for `seconds` from its start, however late that is.
        out = programs.read_until(p, r"Starting stream loop", 1, 90)
        time.sleep(seconds)
        os.killpg(p.pid, signal.SIGINT)
        out += p.communicate(timeout=30)[0]
        rates = [float(m) for m in re.findall(r"([0-9.]+) Msps", out)]
        assert "Starting stream loop" in out, out[-2000:]
        assert len(rates) >= seconds // 6, out[-2000:]  # a line each 5 s
        assert all(0.9 < r < 1.2 for r in rates[1:]), out[-2000:]
        assert "Overflows" not in out and "quarn: overrun" not in out, out[-2000:]
    srv.stop()
    run = programs.Run(srv.output(), [])
    run.check_clean()
