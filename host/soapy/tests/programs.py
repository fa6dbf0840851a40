"""The SDR programs of Debian run as users run them, on a board of
quarn_emu's: each command in turn on the same emulated bus, each ended by
SIGINT after its seconds (as Ctrl-C ends it) unless it ends first, and
everything they and the board printed."""

import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

EMU = os.environ["QUARN_EMU"]

# How long each program streams before it is stopped, and the shorter
# second run that opens the board again.
SECONDS = 30
AGAIN_SECONDS = 5


def need(program):
    if not shutil.which(program):
        pytest.skip(f"{program} is not installed (scripts/deps installs it)")


class Run:
    def __init__(self, output, statuses):
        self.output = output
        self.statuses = statuses

    def board_lines(self):
        return re.findall(r"^quarn_emu: board \d+ .*$", self.output, re.M)

    def check_clean(self, stops=0):
        """No error of the module or the library and no uncaught exception;
        the board lost data, or ran dry, only where the module reported
        that it may have (the host fell behind, a program slow to start
        writing), or once at each of the `stops` where the program stopped
        writing before it stopped the stream (hacktv at Ctrl-C)."""
        bad = [line for line in self.output.splitlines()
               if re.search(r"\[(ERROR|CRITICAL)\] quarn:|terminate called|Segmentation fault|"
                            r"fd_map_add", line)]
        assert not bad, "\n".join(bad) + "\n" + self.output[-3000:]
        reported = len(re.findall(r"quarn: (?:overrun|underrun) at byte", self.output))
        lines = self.board_lines()
        assert lines, self.output[-3000:]
        for line in lines:
            lost = re.search(r"lost (\d+)(?: at (\d+) places?)?", line)
            dry = re.search(r"ran dry (\d+) times?", line)
            holes = int(lost.group(2) or 0) if lost else int(dry.group(1))
            assert holes <= reported + stops, line


def board(rate):
    """quarn_emu's options for a board in real time at `rate` bytes a second,
    to receive from.
    Programs stop reading a moment before they stop the stream (rtl_433 as
    it exits, a quarter of a second; gqrx as it quits, more than a second):
    a FIFO of four seconds keeps that moment, after the last read, from
    counting as a loss."""
    return ["-R", str(rate), "-F", str(4 * rate)]


def start(emu_args, commands, env=None):
    """Starts each (seconds, argv) of `commands` in turn under one
    quarn_emu, each stopped by SIGINT after its seconds unless it ends
    first; finish() waits for them."""
    script = []
    for seconds, argv in commands:
        # --foreground: the program alone gets the SIGINT, once, as from
        # Ctrl-C (else timeout sends it to its group too, and hacktv ends
        # at a second one from its signal handler).
        script.append(f"timeout --foreground -s INT -k 20 {seconds} {shlex.join(argv)} "
                      "< /dev/null; "
                      "echo \"quarn-test: status $?\"")
    out = tempfile.TemporaryFile(mode="w+", errors="replace")
    p = subprocess.Popen([EMU, *emu_args, "--", "sh", "-c", "\n".join(script)],
                         stdout=out, stderr=subprocess.STDOUT, env=dict(os.environ, **(env or {})),
                         start_new_session=True)
    p.quarn_output = out
    p.quarn_commands = len(commands)
    p.quarn_wait = sum(s for s, _ in commands) + 60 * len(commands)
    return p


def output_so_far(p):
    return os.pread(p.quarn_output.fileno(), 1 << 26, 0).decode(errors="replace")


def wait_output(p, pattern, n, seconds):
    """Whether the output has `n` lines matching `pattern` within `seconds`;
    false at once when everything has ended without them."""
    def there():
        return len(re.findall(pattern, output_so_far(p), re.M)) >= n

    deadline = time.monotonic() + seconds
    while not there():
        if time.monotonic() > deadline or p.poll() is not None:
            return there()  # what came before the end counts
        time.sleep(0.2)
    return True


def wait_ended(p, n, seconds):
    """Whether `n` of the commands have ended within `seconds`."""
    return wait_output(p, r"^quarn-test: status", n, seconds) or p.poll() is not None


def read_until(p, pattern, n, seconds):
    """What the Popen `p` has printed on its stdout pipe, read until `n`
    matches of `pattern` have come, `seconds` have passed or it closed the
    pipe; communicate() gives the rest."""
    out = b""
    deadline = time.monotonic() + seconds
    while len(re.findall(pattern, out.decode(errors="replace"))) < n:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
            break
        chunk = os.read(p.stdout.fileno(), 1 << 16)
        if not chunk:
            break
        out += chunk
    return out.decode(errors="replace")


def finish(p):
    """A Run with the output and each command's exit status (124: stopped
    by SIGINT after its seconds)."""
    try:
        p.wait(timeout=p.quarn_wait)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)  # its own group: what this started
            p.wait()
    p.quarn_output.seek(0)
    output = p.quarn_output.read()
    p.quarn_output.close()
    statuses = [int(s) for s in re.findall(r"^quarn-test: status (\d+)$", output, re.M)]
    assert len(statuses) == p.quarn_commands, output[-3000:]
    return Run(output, statuses)


def run(emu_args, commands, env=None):
    """start() and finish()."""
    return finish(start(emu_args, commands, env))
