"""Python's receive (Stream.read_into a numpy array) against quarn_capture
writing to /dev/null, on the emulated bus, side by side in one run
(bench/python):
1. throughput from a board on demand, in rounds of Python, quarn_capture,
   quarn_capture, Python, half the bytes each, so that a machine getting
   faster or slower during a round weighs on both alike; the figure is the
   median of the rounds' ratios, each program timed from its stream's start.
   Where the host alone sets the pace, read_into's copy of every block into
   the array shows, which quarn_capture, writing from the stream's blocks,
   does not make: a figure, no target;
2. the host's CPU time per MB at 95% of USB 2.0's bus in real time, the
   process's less the emulated hardware's, as bench/rate's part 2: on
   USB 2.0 both hold the bus, and the cost tells them apart; Python against
   quarn_capture, at most PYTHON_CPU_TARGET;
3. losses at 8 MB/s and 45 MB/s: how many of TRIALS runs of SECONDS lost
   data on the board, taking turns; Python must lose nothing where
   quarn_capture loses nothing.
   python_rx.py BUILD_DIR [MIB] [ROUNDS] [SECONDS] [TRIALS]
Run under quarn_emu by the other parts:  python_rx.py --read NBYTES BLOCK NBLOCKS"""

import os
import re
import statistics
import sys
import time

import rate_bench
import rate_search

LOSS_RATES = (8000000, 45000000)
# read_into copies every block into the array and crosses into Python for
# each 64 KiB read; quarn_capture writes from the blocks.
PYTHON_CPU_TARGET = 2.0


def read(nbytes, block_size, nblocks):
    """Reads `nbytes` from board 0; prints the rate from the stream's start."""
    import numpy as np

    import quarn

    buf = np.empty(1 << 15, dtype=np.uint16)  # 64 KiB, as quarn_capture reads
    got = 0
    with quarn.open() as board, board.rx(block_size=block_size, nblocks=nblocks) as rx:
        t0 = time.monotonic()
        while got < nbytes:
            got += 2 * rx.read_into(buf[: min(len(buf), (nbytes - got) // 2)])
        seconds = time.monotonic() - t0
        overruns = rx.overruns
    print(f"{nbytes / seconds / 1e6:.6f} MB/s, {overruns} overruns")


class PythonBench(rate_bench.Bench):
    def __init__(self, build, seconds):
        super().__init__(build, seconds)
        self.env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
        self.me = os.path.abspath(__file__)

    def python_argv(self, nbytes, block=rate_bench.BLOCK, nblocks=rate_bench.NBLOCKS):
        return [sys.executable, self.me, "--read", str(nbytes), str(block), str(nblocks)]

    def python_rate(self, nbytes):
        # The module's defaults, as quarn_capture's.
        out = self.on_demand(self.python_argv(nbytes, 16384, 64), self.env)
        return float(re.search(r"([0-9.]+) MB/s", out).group(1))

    def throughput(self, mib, rounds):
        half = (mib << 20) // 2
        rate = {"Python": self.python_rate, "quarn_capture": self.capture_rate}
        py, cap, ratios = [], [], []
        for got in rate_bench.alternating_rounds(
                rounds, ("Python", "quarn_capture", "quarn_capture", "Python"),
                lambda who: rate[who](half)):
            # Rates of the same bytes: the harmonic mean is the rate of both halves.
            py.append(2 / sum(1 / r for r in got["Python"]))
            cap.append(2 / sum(1 / r for r in got["quarn_capture"]))
            ratios.append(py[-1] / cap[-1])
        ratio = statistics.median(ratios)
        print(f"1. {mib} MiB from a board on demand, the library's default sizes, median of "
              f"{rounds} rounds (each Python, quarn_capture, quarn_capture, Python)")
        print(f"  Python, read_into a numpy array: {statistics.median(py):7.2f} MB/s "
              f"(range {min(py):.2f} to {max(py):.2f})")
        print(f"  quarn_capture -o /dev/null:      {statistics.median(cap):7.2f} MB/s "
              f"(range {min(cap):.2f} to {max(cap):.2f})")
        print(f"  ratio Python / quarn_capture, median of the rounds' ratios: {ratio:.3f} "
              f"(range {min(ratios):.3f} to {max(ratios):.3f})")

    def lost_nothing(self, rate, argv):
        status, out = self.run(rate, argv, self.env)
        return status == 0 and self.board_clean(out)

    def with_python(self, rate):
        return self.lost_nothing(rate, self.python_argv(rate * self.seconds))

    def real_time(self, rounds):
        nbytes = rate_bench.NEAR_BUS_RATE * self.seconds
        argv = {"Python": self.python_argv(nbytes), "quarn_capture": self.capture_argv(nbytes)}
        env = {"Python": self.env, "quarn_capture": None}
        print(f"2. the host's CPU time per MB at {rate_bench.NEAR_BUS_RATE / 1e6:.3f} MB/s (95% of "
              f"USB 2.0's bus) in real time, less the emulated hardware's, blocks of "
              f"{rate_bench.BLOCK} bytes x {rate_bench.NBLOCKS}, rounds of Python, quarn_capture, "
              f"quarn_capture, Python")
        return rate_bench.paired_rounds(
            rounds, "Python", "quarn_capture",
            lambda who: self.host_cpu_per_mb(argv[who], nbytes, env=env[who]),
            "ratio Python / quarn_capture", PYTHON_CPU_TARGET)

    def losses(self, trials):
        print(f"3. runs of {self.seconds} s that lost data on the board, of {trials} each, "
              f"taking turns")
        ok = True
        for rate in LOSS_RATES:
            lost = {"Python": 0, "quarn_capture": 0}
            for _ in range(trials):
                lost["Python"] += not self.with_python(rate)
                lost["quarn_capture"] += not self.with_capture(rate)
            fine = lost["Python"] == 0 or lost["quarn_capture"] > 0
            print(f"  {rate / 1e6:.0f} MB/s: Python lost data in {lost['Python']}, quarn_capture "
                  f"in {lost['quarn_capture']}; {'PASS' if fine else 'FAIL'}")
            ok = ok and fine
        return ok


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--read":
        read(*(int(a) for a in sys.argv[2:5]))
        return 0
    args = sys.argv[1:]
    mib = int(args[1]) if len(args) > 1 else 512
    rounds = int(args[2]) if len(args) > 2 else 9
    seconds = int(args[3]) if len(args) > 3 else 10
    trials = int(args[4]) if len(args) > 4 else 5
    bench = PythonBench(args[0], seconds)
    bench.throughput(mib, rounds)
    # The CPU verdict takes as many rounds as it needs, up to bench/rate's
    # most.
    ok = bench.real_time(41)
    ok = bench.losses(trials) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
