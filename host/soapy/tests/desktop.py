"""A desktop of a test's own for the SDR programs that need one: an X
server (Xvfb, no network listener), a sound server on a private socket with
a sink that plays to nothing, and the keys and screenshots the test drives
them with (xdotool, xwd).  Everything stops with the test, by its PID."""

import contextlib
import os
import subprocess
import tempfile
import time

import pytest

import programs

# A record of what each window showed at the end of a test, beside the
# test's build folder.
SCREENSHOTS = os.path.join(os.getcwd(), "screenshots")


def plain_env(**more):
    """The environment for the desktop's own programs: without the test
    process's emulated bus (LD_PRELOAD, UMOCKDEV_DIR), which is no business
    of an X server's or of xdotool's."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    env.update(more)
    return env


class Desktop:
    def __init__(self, work):
        self.work = work
        self.started = []
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        work = self.work
        read, write = os.pipe()
        self.started.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=plain_env()))
        os.close(write)
        with os.fdopen(read) as f:
            display = f.readline().strip()
        assert display, "Xvfb did not start"
        socket = os.path.join(work, "pulse")
        self.started.append(subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm",
             "--use-pid-file=no", "-F", "/dev/null",
             "--load=module-null-sink sink_name=quarn_test",
             f"--load=module-native-protocol-unix socket={socket} auth-anonymous=1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=plain_env(HOME=work)))
        self.env = {"DISPLAY": ":" + display, "PULSE_SERVER": "unix:" + socket, "HOME": work,
                    "XDG_RUNTIME_DIR": work}
        deadline = time.monotonic() + 20
        while not os.path.exists(socket):
            assert time.monotonic() < deadline, "pulseaudio did not start"
            time.sleep(0.1)

    def stop(self):
        for p in reversed(self.started):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], capture_output=True, text=True,
                              env=plain_env(**self.env), timeout=30).stdout.split()

    def window(self, name, seconds=60):
        """The first window whose name matches `name`, once it shows: a
        window made but not yet mapped takes no focus and no keys."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", name)
            if found:
                return found[0]
            time.sleep(0.2)
        raise TimeoutError(f"no window '{name}' in {seconds} s")

    def keys(self, window, *keys):
        """Keys typed into `window`: focused first, as there is no window
        manager to give it the focus."""
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--clearmodifiers", *keys)

    def pixels(self, window=None):
        """The screen, or one window, as (width, height, RGB bytes, row by
        row)."""
        env = plain_env(**self.env)
        which = ["-id", window] if window else ["-root"]
        xwd = subprocess.run(["xwd", *which, "-silent"], capture_output=True, env=env, timeout=30)
        pnm = subprocess.run(["xwdtopnm"], input=xwd.stdout, capture_output=True, timeout=30).stdout
        ppm = subprocess.run(["pnmdepth", "255"], input=pnm, capture_output=True, timeout=30).stdout
        # P6, width, height, maxval, each after white space; then the samples.
        fields, at = [], 0
        while len(fields) < 4:
            while ppm[at:at + 1].isspace():
                at += 1
            end = at
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[at:end])
            at = end
        assert fields[0] == b"P6" and fields[3] == b"255", fields
        return int(fields[1]), int(fields[2]), ppm[at + 1:]

    def screenshot(self, name, window=None):
        """The screen, or one window (a dialog that the screen's picture
        shows black, with no window manager to stack it), into
        SCREENSHOTS/name.png."""
        os.makedirs(SCREENSHOTS, exist_ok=True)
        path = os.path.join(SCREENSHOTS, name + ".png")
        env = plain_env(**self.env)
        which = ["-id", window] if window else ["-root"]
        xwd = subprocess.run(["xwd", *which, "-silent"], capture_output=True, env=env, timeout=30)
        pnm = subprocess.run(["xwdtopnm"], input=xwd.stdout, capture_output=True, timeout=30)
        with open(path, "wb") as f:
            f.write(subprocess.run(["pnmtopng"], input=pnm.stdout, capture_output=True,
                                   timeout=30).stdout)
        return path


@contextlib.contextmanager
def desktop():
    for program in ("Xvfb", "pulseaudio", "xdotool", "xwd", "xwdtopnm", "pnmdepth", "pnmtopng"):
        programs.need(program)
    with tempfile.TemporaryDirectory(prefix="quarn-desktop-") as work:
        d = Desktop(work)
        try:
            yield d
        finally:
            d.stop()
