"""Each program's own ceiling, side by side in one run (bench/ceiling): the
highest rate of a board in real time that it holds for SECONDS with nothing
lost (and, through SoapySDR, no overflow), searched as bench/rate does
(rate_search), first on the emulated bus at USB 2.0's 53.248 MB/s, then on
one of FAST_BUS bytes a second, which the board reports as SuperSpeed+, so
that the search goes past USB 2.0 until each program fails: quarn_capture,
the plain libusb loop, Python, the SoapySDR module in CS16 and in CF32, and
SoapyRemote on localhost over TCP and over UDP.  The fast bus's searches run
ROUNDS times, so that each ceiling has a spread; a board's FIFO is FIFO
bytes there (16 KiB lasts 50 us at 300 MB/s: the ceiling would be the
machine's jitter, not the program).  Each program's median ceiling there,
against the plain loop's, is held to its target (TARGETS); a program that
holds the fast bus itself fails too, since its ceiling was not found.
   ceiling_bench.py BUILD_DIR [SECONDS] [ROUNDS]"""

import math
import os
import statistics
import sys

import python_rx
import rate_bench
import rate_search
import soapy_bench

# Far past what any program here holds: the emulated hardware fills 8 GB/s
# only with nothing to hand it to.
FAST_BUS = 8000000000
FIFO = 1 << 20
# The least ceiling of each program, as a share of the plain loop's.  The
# capture is the plain loop and a write; Python and the module copy each
# block once more (CF32 converts too, which costs less than the copy of
# CS16's twice as many bytes saves); SoapyRemote sends every byte through
# a socket, and is told by its rate on USB 2.0 as well.
TARGETS = {"quarn_capture": 0.9, "Python": 0.6, "module CS16": 0.3, "module CF32": 0.3,
           "remote tcp": 0.1, "remote udp": 0.1}


def trials(bench, py, env, bus_args):
    """The programs' trials, with `bench` (a SoapyBench) and `py` on the bus
    that `bus_args` give quarn_emu."""
    bench.bus_args = py.bus_args = list(bus_args)
    return {
        "quarn_capture": bench.with_capture,
        "plain loop": bench.with_plain,
        "Python": py.with_python,
        "module CS16": bench.module_trial("CS16"),
        "module CF32": bench.module_trial("CF32"),
        "remote tcp": bench.remote_trial(env, "tcp"),
        "remote udp": bench.remote_trial(env, "udp"),
    }


def quiet(_line):
    pass


def main():
    build = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    bench = soapy_bench.SoapyBench(build, seconds)
    py = python_rx.PythonBench(build, seconds)
    # Python's trials run with the module on its path.
    os.environ["PYTHONPATH"] = py.env["PYTHONPATH"]
    with soapy_bench.remote_server.dns_sd() as env:
        print(f"1. on the emulated bus at USB 2.0's {rate_bench.BUS_RATE / 1e6:.3f} MB/s, "
              f"{seconds} s a trial")
        usb2 = rate_search.highest_together(trials(bench, py, env, []), rate_bench.LOW,
                                            rate_bench.BUS_RATE, report=quiet)
        rate_search.print_bounds(usb2)
        bus = ["-B", str(FAST_BUS), "-F", str(FIFO)]
        print(f"2. on an emulated bus of {FAST_BUS / 1e6:.0f} MB/s (SuperSpeed+), FIFOs of "
              f"{FIFO >> 20} MiB, {rounds} rounds of {seconds} s trials: each program's ceiling")
        held = {}
        ok = True
        for _ in range(rounds):
            bounds = rate_search.highest_together(trials(bench, py, env, bus),
                                                  rate_bench.LOW, FAST_BUS, report=quiet)
            for name, (lo, hi) in bounds.items():
                held.setdefault(name, []).append((lo, hi))
        for name, v in held.items():
            los = [lo for lo, _ in v]
            tops = any(hi == math.inf for _, hi in v)
            ok = ok and not tops
            print(f"  {name}: {statistics.median(los) / 1e6:.1f} MB/s held, median of {rounds} "
                  f"(range {min(los) / 1e6:.1f} to {max(los) / 1e6:.1f})"
                  f"{' (the bus rate held: no ceiling found, FAIL)' if tops else ''}; on USB 2.0 "
                  f"{usb2[name][0] / 1e6:.2f}")
        plain = statistics.median(lo for lo, _ in held["plain loop"])
        for name, target in TARGETS.items():
            ratio = statistics.median(lo for lo, _ in held[name]) / plain
            passed = ratio >= target
            ok = ok and passed
            print(f"  ratio {name} / plain loop: {ratio:.2f}; target at least {target}: "
                  f"{'PASS' if passed else 'FAIL'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
