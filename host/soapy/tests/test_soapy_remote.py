"""A board on another machine through SoapyRemote, on localhost: the
board's machine runs SoapySDRServer on the emulated bus, and this process
is the client (driver=remote).  Debian 12's server needs an avahi daemon
to start: as root, with none running, the test starts one of its own on a
private system bus."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import numpy as np
import pytest

import SoapySDR
from SoapySDR import SOAPY_SDR_RX, SOAPY_SDR_TX, SOAPY_SDR_CS16, SOAPY_SDR_END_BURST
from conftest import counting

EMU = os.environ["QUARN_EMU"]

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""

# Loopback only: nothing is announced on the machine's network.
AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


def wait_for(what, ok, seconds):
    end = time.monotonic() + seconds
    while not ok():
        if time.monotonic() > end:
            pytest.fail(f"{what} did not come up in {seconds} s")
        time.sleep(0.05)


@pytest.fixture(scope="module")
def dns_sd():
    """The environment in which SoapySDRServer finds an avahi daemon."""
    env = dict(os.environ)
    if subprocess.run(["avahi-daemon", "--check"]).returncode == 0:
        yield env
        return
    if os.geteuid() != 0:
        pytest.skip("SoapySDRServer needs an avahi daemon, and none runs: start one "
                    "(systemctl start avahi-daemon), or run the test as root")
    work = tempfile.mkdtemp(prefix="quarn-dns-sd-")
    bus_socket = os.path.join(work, "system_bus_socket")
    with open(os.path.join(work, "bus.conf"), "w") as f:
        f.write(BUS_CONF.format(socket=bus_socket))
    with open(os.path.join(work, "avahi.conf"), "w") as f:
        f.write(AVAHI_CONF)
    started = []
    try:
        started.append(subprocess.Popen(
            ["dbus-daemon", "--nofork", "--config-file=" + os.path.join(work, "bus.conf")]))
        wait_for("the private system bus", lambda: os.path.exists(bus_socket), 10)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + bus_socket
        started.append(subprocess.Popen(
            ["avahi-daemon", "-f", os.path.join(work, "avahi.conf"), "--no-drop-root",
             "--no-chroot", "--no-rlimits"], env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
        wait_for("avahi-daemon",
                 lambda: subprocess.run(["avahi-daemon", "--check"]).returncode == 0, 10)
        yield env
    finally:
        for p in reversed(started):
            p.terminate()
            p.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """SoapySDRServer where the boards are, on the emulated bus."""

    def __init__(self, env, emu_args):
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile(mode="w+", prefix="quarn-server-")
        self.received = tempfile.NamedTemporaryFile(prefix="quarn-received-")
        self.p = subprocess.Popen(
            [EMU, *emu_args, "-O", self.received.name, "--", "SoapySDRServer",
             f"--bind=127.0.0.1:{self.port}"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        wait_for("SoapySDRServer", lambda: "Server bound to" in self.output() or
                 self.p.poll() is not None, 20)
        assert self.p.poll() is None, self.output()

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def args(self, **more):
        return dict({"driver": "remote", "remote": f"tcp://127.0.0.1:{self.port}",
                     "remote:driver": "quarn"}, **more)

    def stop(self):
        """Ctrl-C to the server; what board 0 received on endpoint 2."""
        os.killpg(self.p.pid, signal.SIGINT)
        self.p.wait(timeout=20)
        return self.received.read()


@pytest.fixture
def server(dns_sd):
    servers = []

    def start(*emu_args):
        servers.append(Server(dns_sd, emu_args))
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
# while no stream ran, so a second stream on it begins with that.
@pytest.mark.parametrize("prot", ["tcp", "udp"])
def test_every_word_through_the_server(server, make, prot):
    srv = server("-R", "1M", "-B", "8M")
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
    # client deactivates: the board plays a second of it meanwhile.
    time.sleep(1.5)
    d.deactivateStream(t)
    d.closeStream(t)
    make.close()
    assert srv.stop() == out.tobytes()
