"""Receive throughput into numpy with Stream.read_into, against quarn_capture
writing to /dev/null, from the same emulated board.  Each round runs
Python, quarn_capture, quarn_capture, Python, half the bytes each time, so
that a machine getting faster or slower during the round weighs on both
alike; the figure is the median of the rounds' ratios.
Run by bench/python under quarn_emu:  python_rx.py QUARN_CAPTURE [MIB] [ROUNDS]"""

import statistics
import subprocess
import sys
import time

import numpy as np

import quarn


def through_numpy(nbytes):
    buf = np.empty(1 << 15, dtype=np.uint16)  # 64 KiB, as quarn_capture reads
    got = 0
    t0 = time.monotonic()
    with quarn.open() as board, board.rx() as rx:
        while got < nbytes:
            n = rx.read_into(buf[: min(len(buf), (nbytes - got) // 2)])
            got += 2 * n
    return nbytes / (time.monotonic() - t0) / 1e6


def through_capture(capture, nbytes):
    t0 = time.monotonic()
    subprocess.run([capture, "-N", str(nbytes), "-o", "/dev/null"], check=True,
                   stderr=subprocess.DEVNULL)
    return nbytes / (time.monotonic() - t0) / 1e6


def main():
    capture = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    half = (mib << 20) // 2
    py, cap, ratios = [], [], []
    for r in range(rounds):
        a = through_numpy(half)
        b = through_capture(capture, half)
        c = through_capture(capture, half)
        d = through_numpy(half)
        # Rates of the same bytes: the harmonic mean is the rate of both halves.
        py.append(2 / (1 / a + 1 / d))
        cap.append(2 / (1 / b + 1 / c))
        ratios.append(py[-1] / cap[-1])
    ratio = statistics.median(ratios)
    print(f"{mib} MiB from the emulated board, default sizes, median of {rounds} rounds "
          f"(each Python, quarn_capture, quarn_capture, Python)")
    print(f"  Python, read_into a numpy array:  {statistics.median(py):6.2f} MB/s")
    print(f"  quarn_capture -o /dev/null:       {statistics.median(cap):6.2f} MB/s")
    verdict = "PASS" if ratio >= 0.95 else "FAIL"
    print(f"  ratio Python / quarn_capture, median of the rounds' ratios: {ratio:.3f}"
          f" (range {min(ratios):.3f} to {max(ratios):.3f}; target at least 0.95): {verdict}")
    return 0 if ratio >= 0.95 else 1


if __name__ == "__main__":
    sys.exit(main())
