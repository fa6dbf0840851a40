"""SoapySDRUtil, SoapySDR's own tool, on boards that quarn_emu puts on an
emulated bus: it finds them, probes them and streams from one."""

import os
import re
import signal
import subprocess

import programs

EMU = os.environ["QUARN_EMU"]


def util(emu_args, *args, timeout=60):
    r = subprocess.run([EMU, *emu_args, "--", "SoapySDRUtil", *args], capture_output=True,
                       text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def test_check_find_and_probe():
    status, out = util([], "--check=quarn")
    assert status == 0 and "Checking driver 'quarn'... PRESENT" in out, out
    status, out = util(["-b", "2", "-x"], "--find=driver=quarn")
    assert status == 0, out
    assert re.findall(r"serial = (\S+)", out) == ["QE0000", "QE0001"], out
    assert out.count("Found device") == 2, "the FX2 controller is no device: " + out
    status, out = util([], "--probe=driver=quarn")
    assert status == 0, out
    for line in ["driver=quarn", "serial=QE0000", "Channels: 1 Rx, 1 Tx",
                 "Stream formats: CS16, CF32, CF64, CS8, CU8, CU16",
                 "Native format: CS16 [full-scale=32768]", "Sensors: overruns, overrun_places, overrun_spans",
                 "Sensors: underruns, underrun_places, underrun_spans", "[key=block_size, units=bytes, default=16384"]:
        assert line in out, line + " is missing from:\n" + out


# The rate test streams until Ctrl-C; it measures the board's rate and the
# board loses nothing.
def test_rate_test_streams_at_the_boards_rate():
    p = subprocess.Popen([EMU, "-R", "4M", "-B", "32M", "--", "SoapySDRUtil",
                          "--args=driver=quarn,rate=1048576", "--rate=1048576", "--direction=RX"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         start_new_session=True)
    # Two of its rate lines (one each 5 s), however long it takes to start.
    out = programs.read_until(p, r"[0-9.]+ Msps", 2, 90)
    os.killpg(p.pid, signal.SIGINT)
    out += p.communicate(timeout=30)[0]
    rates = [float(m) for m in re.findall(r"([0-9.]+) Msps", out)]
    assert rates, out
    assert all(0.9 < r < 1.2 for r in rates[1:]), out
    assert re.search(r"board 0 produced \d+ bytes(, \d+ of them never taken by the host "
                     r"\(it had stopped reading\))?, lost 0\n", out), out
    assert "quarn: overrun" not in out, out
