"""UHD's own tools on the board, through uhd-soapysdr (type=soapy): what they
count of overruns, underruns and timeouts against the board's own account."""

import os
import re
import signal
import subprocess
import tempfile
import time

import pytest

import programs

BENCHMARK_RATE = "/usr/libexec/uhd/examples/benchmark_rate"


def need_uhd():
    programs.need("uhd_find_devices")
    if not os.path.exists(BENCHMARK_RATE):
        pytest.skip("UHD's examples are not installed (scripts/deps installs uhd-host)")


def count(output, what):
    m = re.search(rf"Num {what}:\s+(\d+)", output)
    assert m, output[-3000:]
    return int(m.group(1))


def benchmark_rate_stopped(seconds, stop_at, stop_for):
    """benchmark_rate receiving and transmitting at 1 MS/s on a board that
    streams 4 MB/s, the program not run (SIGSTOP, then SIGCONT) for
    `stop_for` seconds from `stop_at` on: everything it and the board
    printed."""
    with tempfile.TemporaryDirectory(prefix="quarn-uhd-") as work:
        pidfile = os.path.join(work, "pid")
        out = tempfile.TemporaryFile(mode="w+", errors="replace")
        p = subprocess.Popen(
            [programs.EMU, "-R", "4M", "--", "sh", "-c",
             f"echo $$ > {pidfile}; exec stdbuf -oL -eL {BENCHMARK_RATE} --args type=soapy,driver=quarn "
             f"--rx_rate 1e6 --tx_rate 1e6 --duration {seconds}"],
            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        p.quarn_output = out
        try:
            assert programs.wait_output(p, r"Testing transmit rate", 1, 60), programs.output_so_far(p)
            time.sleep(stop_at)
            with open(pidfile) as f:
                pid = int(f.read())
            assert p.poll() is None, "it ended early:\n" + programs.output_so_far(p)[-3000:]
            os.kill(pid, signal.SIGSTOP)
            time.sleep(stop_for)
            os.kill(pid, signal.SIGCONT)
            p.wait(timeout=seconds + 120)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)  # its own group: what this started
                p.wait()
        out.seek(0)
        return out.read()


@pytest.mark.parametrize("run", range(3))
def test_benchmark_rate_in_full_duplex_counts_both_gaps_of_a_pause(run):
    """A program not run for a second loses data on the way in and runs the
    board dry on the way out: it counts both, as overruns and underruns,
    and no receive timeout, for data was waiting all along."""
    need_uhd()
    output = benchmark_rate_stopped(6, 2, 1)
    board = "\n".join(re.findall(r"^quarn_emu: board 0 .*$", output, re.M))
    lost = re.search(r"lost (\d+)", board)
    dry = re.search(r"ran dry (\d+) times?", board)
    assert lost and dry, output[-3000:]
    assert int(lost.group(1)) > 0 and int(dry.group(1)) > 0, "the pause cost nothing:\n" + board
    assert count(output, "overruns detected") >= 1, output[-3000:]
    assert count(output, "underruns detected") >= 1, output[-3000:]
    assert count(output, r"timeouts \(Rx\)") == 0, output[-3000:]
