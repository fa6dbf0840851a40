"""A program that receives and transmits in two threads through SoapySDR's
Python bindings, not run for a second (SIGSTOP, then SIGCONT), as a busy
machine or a debugger stops it: it learns of both gaps, the overrun and
the underrun, from the module's sensors."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import programs

PROGRAM = textwrap.dedent("""
    import sys, threading, time
    import numpy
    import SoapySDR
    from SoapySDR import SOAPY_SDR_RX, SOAPY_SDR_TX, SOAPY_SDR_CS16

    d = SoapySDR.Device("driver=quarn")
    rx = d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16)
    tx = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16)
    d.activateStream(rx)
    d.activateStream(tx)
    until = time.monotonic() + float(sys.argv[1])

    def receive():
        buf = numpy.empty(4096, numpy.uint32)
        while time.monotonic() < until:
            d.readStream(rx, [buf], len(buf), timeoutUs=100000)

    def transmit():
        buf = numpy.zeros(4096, numpy.uint32)
        while time.monotonic() < until:
            d.writeStream(tx, [buf], len(buf), timeoutUs=100000)

    threads = [threading.Thread(target=receive), threading.Thread(target=transmit)]
    print("streaming", flush=True)
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("overruns", d.readSensor(SOAPY_SDR_RX, 0, "overruns"), flush=True)
    print("underruns", d.readSensor(SOAPY_SDR_TX, 0, "underruns"), flush=True)
    d.deactivateStream(tx)
    d.deactivateStream(rx)
""")


def test_both_gaps_of_a_stopped_program_reach_its_sensors():
    with tempfile.TemporaryDirectory(prefix="quarn-stopped-") as work:
        pidfile = os.path.join(work, "pid")
        script = os.path.join(work, "duplex.py")
        with open(script, "w") as f:
            f.write(PROGRAM)
        out = tempfile.TemporaryFile(mode="w+", errors="replace")
        p = subprocess.Popen(
            [programs.EMU, "-R", "4M", "--", "sh", "-c",
             f"echo $$ > {pidfile}; exec {sys.executable} {script} 5"],
            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        p.quarn_output = out
        try:
            assert programs.wait_output(p, r"^streaming", 1, 60), programs.output_so_far(p)
            time.sleep(1.5)
            with open(pidfile) as f:
                pid = int(f.read())
            os.kill(pid, signal.SIGSTOP)
            time.sleep(1)
            os.kill(pid, signal.SIGCONT)
            p.wait(timeout=120)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)  # its own group: what this started
                p.wait()
        output = programs.output_so_far(p)
    assert p.returncode == 0, output[-3000:]
    board = "\n".join(re.findall(r"^quarn_emu: board 0 .*$", output, re.M))
    assert re.search(r"lost [1-9]", board) and re.search(r"ran dry [1-9]", board), \
        "the stop cost nothing:\n" + output[-3000:]
    assert int(re.search(r"^overruns (\d+)", output, re.M).group(1)) >= 1, output[-3000:]
    assert int(re.search(r"^underruns (\d+)", output, re.M).group(1)) >= 1, output[-3000:]
