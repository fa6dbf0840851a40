"""UHD's own tools on the board, through uhd-soapysdr (type=soapy): finding
and probing it, every sample received to a file and transmitted from a
waveform, what benchmark_rate counts of overruns, underruns and timeouts
against the board's own account, and UHD's own device test suite."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import programs
import remote_server

EXAMPLES = "/usr/libexec/uhd/examples"
BENCHMARK_RATE = os.path.join(EXAMPLES, "benchmark_rate")
DEVTEST = "/usr/libexec/uhd/tests/devtest"
ARGS = "type=soapy,driver=quarn"


def need_uhd():
    programs.need("uhd_find_devices")
    if not os.path.exists(BENCHMARK_RATE):
        pytest.skip("UHD's examples are not installed (scripts/deps installs uhd-host)")


def uhd(argv, emu_args=("-R", "4M"), seconds=60):
    """One of UHD's programs on a board of quarn_emu's: its Run."""
    need_uhd()
    return programs.run(list(emu_args), [(seconds, argv)])


def test_uhd_finds_and_probes_the_board():
    r = uhd(["uhd_find_devices", "--args", "type=soapy"])
    assert r.statuses == [0], r.output[-3000:]
    found = r.output[r.output.index("Device Address"):]
    for line in ("type: soapy", "driver: quarn", "product: emulated board", "serial: QE0000"):
        assert f"    {line}\n" in found, found
    r = uhd(["uhd_usrp_probe", "--args", ARGS])
    assert r.statuses == [0], r.output[-3000:]
    assert "Device: quarn" in r.output and "Mboard: emulated board" in r.output, r.output[-3000:]


def test_rx_samples_to_file_writes_every_sample_it_asked_for():
    """--nsamps asks for a burst of that many samples (a finite stream),
    which it writes as the board sent them: the counting pattern, whole."""
    with tempfile.TemporaryDirectory(prefix="quarn-uhd-") as work:
        path = os.path.join(work, "rx.dat")
        r = uhd([os.path.join(EXAMPLES, "rx_samples_to_file"), "--args", ARGS, "--rate", "1e6",
                 "--type", "short", "--nsamps", "100000", "--file", path])
        assert r.statuses == [0], r.output[-3000:]
        words = np.fromfile(path, dtype=np.uint16)
    assert len(words) == 2 * 100000
    counter = words & 0xFFF
    assert np.array_equal(counter, (np.arange(len(words)) + int(counter[0])) & 0xFFF)
    assert np.array_equal(words >> 12, words & 0xF), "the pattern's top nibble"


def test_tx_waveforms_sends_every_sample_of_its_sine():
    """A tone of 100 kHz at half of full scale, 1 MS/s: every sample the
    board took lies on it, at that amplitude, turning the right way (I then
    Q, and Q ahead of I by a quarter turn)."""
    with tempfile.TemporaryDirectory(prefix="quarn-uhd-") as work:
        path = os.path.join(work, "tx.dat")
        r = uhd([os.path.join(EXAMPLES, "tx_waveforms"), "--args", ARGS, "--rate", "1e6",
                 "--freq", "100e6", "--wave-type", "SINE", "--wave-freq", "100e3", "--ampl",
                 "0.5", "--nsamps", "200000"], emu_args=("-R", "4M", "-O", path))
        assert r.statuses == [0], r.output[-3000:]
        iq = np.fromfile(path, dtype=np.int16).astype(np.float64).reshape(-1, 2)
    assert len(iq) >= 200000, len(iq)
    z = iq[:, 0] + 1j * iq[:, 1]
    assert np.all(np.abs(np.abs(z) - 16384) < 16384 * 0.01), "the amplitude of every sample"
    turn = np.angle(z[1:] / z[:-1])
    assert np.all(np.abs(turn - 2 * np.pi * 100e3 / 1e6) < 0.01), "the frequency at every sample"


def count(output, what):
    m = re.search(rf"Num {what}:\s+(\d+)", output)
    assert m, output[-3000:]
    return int(m.group(1))


def test_what_tx_waveforms_sent_reaches_rx_samples_to_file_through_the_loopback():
    """A board that plays back what it took: tx_waveforms sends a sine of
    100 kHz, and rx_samples_to_file, run after it on the same board,
    receives that sine, every sample of it, from its start on."""
    need_uhd()
    with tempfile.TemporaryDirectory(prefix="quarn-uhd-") as work:
        path = os.path.join(work, "rx.dat")
        r = programs.run(["-R", "4M", "-p", "loopback"], [
            (60, [os.path.join(EXAMPLES, "tx_waveforms"), "--args", ARGS, "--rate", "1e6",
                  "--freq", "100e6", "--wave-type", "SINE", "--wave-freq", "100e3", "--ampl",
                  "0.5", "--nsamps", "400000"]),
            (60, [os.path.join(EXAMPLES, "rx_samples_to_file"), "--args", ARGS, "--rate", "1e6",
                  "--type", "short", "--nsamps", "200000", "--file", path]),
        ])
        assert r.statuses == [0, 0], r.output[-3000:]
        iq = np.fromfile(path, dtype=np.int16).astype(np.float64).reshape(-1, 2)
    assert len(iq) == 200000
    z = iq[:, 0] + 1j * iq[:, 1]
    assert np.all(np.abs(np.abs(z) - 16384) < 16384 * 0.01), "the amplitude of every sample"
    turn = np.angle(z[1:] / z[:-1])
    assert np.all(np.abs(turn - 2 * np.pi * 100e3 / 1e6) < 0.01), "the frequency at every sample"


def benchmark_rate_stopped(directions, seconds, stop_at, stop_for):
    """benchmark_rate receiving, transmitting or both (`directions`) at 1 MS/s
    on a board that streams 4 MB/s, the program not run (SIGSTOP, then
    SIGCONT) for `stop_for` seconds from `stop_at` on: everything it and
    the board printed."""
    rates = [arg for d in directions for arg in (f"--{d}_rate", "1e6")]
    with tempfile.TemporaryDirectory(prefix="quarn-uhd-") as work:
        pidfile = os.path.join(work, "pid")
        out = tempfile.TemporaryFile(mode="w+", errors="replace")
        p = subprocess.Popen(
            [programs.EMU, "-R", "4M", "--", "sh", "-c",
             f"echo $$ > {pidfile}; exec stdbuf -oL -eL {BENCHMARK_RATE} --args {ARGS} "
             f"{' '.join(rates)} --duration {seconds}"],
            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        p.quarn_output = out
        try:
            assert programs.wait_output(p, r"Testing (receive|transmit) rate", len(directions), 60), \
                programs.output_so_far(p)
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


@pytest.mark.parametrize("directions", [("rx",), ("tx",), ("rx", "tx"), ("rx", "tx"), ("rx", "tx")],
                         ids=["receive", "transmit", "both", "both-again", "both-a-third-time"])
def test_benchmark_rate_counts_the_gaps_of_a_pause_as_the_board_saw_them(directions):
    """A program not run for a second loses data on the way in and runs the
    board dry on the way out: it counts each, as overruns and underruns,
    and no receive timeout, for data was waiting all along."""
    need_uhd()
    output = benchmark_rate_stopped(directions, 6, 2, 1)
    board = "\n".join(re.findall(r"^quarn_emu: board 0 .*$", output, re.M))
    lost = re.search(r"lost (\d+)", board)
    dry = re.search(r"ran dry (\d+) times?", board)
    if "rx" in directions:
        assert lost and int(lost.group(1)) > 0, "the pause cost nothing:\n" + board
        assert count(output, "overruns detected") >= 1, output[-3000:]
        assert count(output, r"timeouts \(Rx\)") == 0, output[-3000:]
    if "tx" in directions:
        assert dry and int(dry.group(1)) > 0, "the pause cost nothing:\n" + board
        assert count(output, "underruns detected") >= 1, output[-3000:]


@pytest.mark.parametrize("config, rate", [("quarn", "4M"), ("quarn_fast", "16M")])
def test_uhds_device_tests_pass(tmp_path, config, rate):
    """UHD's devtest with this project's configs (uhd_devtest/), each under a
    board at the rate its programs ask for: every test that a board with
    one channel each way, no clock, gain or GPIO carries."""
    need_uhd()
    if not os.path.exists(os.path.join(DEVTEST, "run_testsuite.py")):
        pytest.skip("UHD's device tests are not installed (scripts/deps installs uhd-host)")
    src = tmp_path / "src"
    shutil.copytree(DEVTEST, src)
    ours = os.path.join(os.path.dirname(os.path.abspath(__file__)), "uhd_devtest")
    for name in ("quick_waits.py", f"devtest_{config}.py"):
        shutil.copy(os.path.join(ours, name), src)
    build = tmp_path / "build"
    build.mkdir()
    (build / "examples").symlink_to(EXAMPLES)
    (build / "utils").symlink_to("/usr/libexec/uhd/utils")
    (tmp_path / "log").mkdir()
    # SoapySDR's search reaches for avahi; one of this test's own answers.
    with remote_server.dns_sd() as env:
        r = subprocess.run(
            [programs.EMU, "-R", rate, "--", sys.executable, str(src / "run_testsuite.py"),
             "--src-dir", str(src), "--build-dir", str(build), "--args", "type=soapy",
             "-p", config, "--log-dir", str(tmp_path / "log")],
            env=env, capture_output=True, text=True, timeout=900)
    output = r.stdout + r.stderr
    assert r.returncode == 0, output[-5000:]
    assert re.search(r"^Ran [1-9]\d* tests? ", output, re.M) and "\nOK" in output, output[-5000:]
    # ("errors" there is anything on standard error, UHD's own banner too.)
    results = (tmp_path / "log" / "results_soapy_QE0000.log").read_text()
    assert "status: Passed" in results and "status: Failed" not in results, results
    if config == "quarn":
        assert "async_burst_ack_found: true" in results, results
