"""SoapySDRServer on the emulated bus, for the SoapyRemote test and
bench/soapy, with the avahi daemon that Debian 12's build needs at start:
the machine's own when one runs, else (as root) one of this process's on a
private system bus, announcing on loopback only."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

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


class Unavailable(Exception):
    """No avahi daemon runs, and this process may not start one."""


def wait_for(what, ok, seconds):
    end = time.monotonic() + seconds
    while not ok():
        if time.monotonic() > end:
            raise TimeoutError(f"{what} did not come up in {seconds} s")
        time.sleep(0.05)


@contextlib.contextmanager
def dns_sd():
    """The environment (a dict for subprocess) in which SoapySDRServer
    finds an avahi daemon; Unavailable when there can be none."""
    env = dict(os.environ)
    if subprocess.run(["avahi-daemon", "--check"]).returncode == 0:
        yield env
        return
    if os.geteuid() != 0:
        raise Unavailable("SoapySDRServer needs an avahi daemon, and none runs: start one "
                          "(systemctl start avahi-daemon), or run as root")
    work = tempfile.mkdtemp(prefix="quarn-dns-sd-")
    bus_socket = os.path.join(work, "system_bus_socket")
    with open(os.path.join(work, "bus.conf"), "w") as f:
        f.write(BUS_CONF.format(socket=bus_socket))
    with open(os.path.join(work, "avahi.conf"), "w") as f:
        f.write(AVAHI_CONF)
    started = []
    try:
        started.append(subprocess.Popen(
            ["dbus-daemon", "--nofork", "--config-file=" + os.path.join(work, "bus.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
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
    """SoapySDRServer where the boards are, on the emulated bus of quarn_emu
    `emu` with `emu_args`, in environment `env` (from dns_sd)."""

    def __init__(self, env, emu, emu_args):
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile(mode="w+", prefix="quarn-server-")
        self.received = tempfile.NamedTemporaryFile(prefix="quarn-received-")
        self.p = subprocess.Popen(
            [emu, *emu_args, "-O", self.received.name, "--", "SoapySDRServer",
             f"--bind=127.0.0.1:{self.port}"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        # Listening once a connection to its port is taken: it says it has
        # bound before it listens.
        wait_for("SoapySDRServer", lambda: self.listening() or self.p.poll() is not None, 120)
        if self.p.poll() is not None:
            raise RuntimeError("SoapySDRServer ended at start:\n" + self.output())

    def listening(self):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def args(self, **more):
        return dict({"driver": "remote", "remote": f"tcp://127.0.0.1:{self.port}",
                     "remote:driver": "quarn"}, **more)

    def wait_received(self, n, seconds=120):
        """Until board 0 has received `n` bytes on endpoint 2 (quarn_emu
        writes them to the file as they come)."""
        wait_for(f"{n} bytes at the board", lambda: os.path.getsize(self.received.name) >= n,
                 seconds)

    def stop(self):
        """Ctrl-C to the server (to its process group, which this started);
        what board 0 received on endpoint 2."""
        os.killpg(self.p.pid, signal.SIGINT)
        self.p.wait(timeout=20)
        return self.received.read()
