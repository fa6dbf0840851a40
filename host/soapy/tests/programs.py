"""The SDR programs of Debian run as users run them, on a board of
quarn_emu's: each command in turn on the same emulated bus, each ended by
SIGINT after its seconds (as Ctrl-C ends it) unless it ends first, and
everything they and the board printed."""

import os
import re
import shlex
import shutil
import subprocess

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
        """No error of the module or the library, no uncaught exception, and
        the board lost nothing while it was read.  A board played to runs
        dry only where the module said it may have (a program slow to start
        writing), or once at each of the `stops` where the program stopped
        writing before it stopped the stream (hacktv at Ctrl-C)."""
        bad = [line for line in self.output.splitlines()
               if re.search(r"\[(ERROR|CRITICAL)\] quarn:|terminate called|Segmentation fault|"
                            r"fd_map_add|quarn: overrun", line)]
        stops += len(re.findall(r"quarn: underrun at byte", self.output))
        assert not bad, "\n".join(bad) + "\n" + self.output[-3000:]
        lines = self.board_lines()
        assert lines, self.output[-3000:]
        for line in lines:
            dry = re.search(r"ran dry (\d+) times?", line)
            assert re.search(r"lost 0$", line) or (dry and int(dry.group(1)) <= stops), line


def board(rate):
    """quarn_emu's options for a board in real time at `rate` bytes a second,
    to receive from.
    Programs stop reading a moment before they stop the stream (rtl_433 as
    it exits, a quarter of a second and more): a FIFO of a second keeps that
    moment, after the last read, from counting as a loss."""
    return ["-R", str(rate), "-F", str(rate)]


def run(emu_args, commands, env=None, wait=None):
    """Runs each (seconds, argv) of `commands` in turn under one quarn_emu:
    a Run with the output and each command's exit status (124: stopped by
    SIGINT after its seconds)."""
    script = []
    for seconds, argv in commands:
        script.append(f"timeout -s INT -k 20 {seconds} {shlex.join(argv)} < /dev/null; "
                      "echo \"quarn-test: status $?\"")
    total = sum(s for s, _ in commands) + 60 * len(commands)
    full_env = dict(os.environ, **(env or {}))
    r = subprocess.run([EMU, *emu_args, "--", "sh", "-c", "\n".join(script)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       errors="replace", env=full_env, timeout=wait or total)
    statuses = [int(s) for s in re.findall(r"^quarn-test: status (\d+)$", r.stdout, re.M)]
    assert len(statuses) == len(commands), r.stdout[-3000:]
    return Run(r.stdout, statuses)
