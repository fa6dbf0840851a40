"""Real-time rates on the emulated bus, side by side in one run (bench/rate):
1. the highest rate that the back end holds receiving in full duplex
   against it receiving alone (rate_search.highest_together: each rate
   decided by the majority of up to three trials, the interval halved to
   8%): the bus is half duplex, as USB 2.0's;
2. the host's CPU time per MB at 95% of USB 2.0's bus in real time
   (NEAR_BUS_RATE), quarn_capture against the plain loop: on USB 2.0 every
   program holds the bus, and what it costs the host tells them apart: the
   process's CPU time less the emulated hardware's (its clock thread and
   the URB calls), in rounds of capture, loop, loop, capture, until the
   interval of the median ratio decides the target (paired_rounds);
3. four boards at 40 MB/s, each on a bus of its own and read by a
   quarn_capture of its own, or by a thread each of one process, against
   one board: the host's CPU time per MB, decided the same way.
Every program is judged by the board's own account of what it lost (and,
for transmit, of how often it ran dry): the capture's overrun count is
conservative, and the plain loop keeps none.
   rate_bench.py BUILD_DIR [SECONDS] [ROUNDS] [--cpu-only]
ROUNDS is the most rounds a CPU verdict takes (default 41)."""

import math
import os
import re
import statistics
import subprocess
import sys
import tempfile

import rate_search

BLOCK, NBLOCKS = 16384, 64
BUS_RATE = 13 * 512 * 8000  # USB 2.0's bulk rate: the fastest a board can stream
LOW = 4 << 20
CPU_RATE = 40000000
# Near the bus's rate, and not at it: at the whole rate the emulated bus
# has no time to catch up after any moment without a transfer.
NEAR_BUS_RATE = BUS_RATE * 95 // 100


class Bench:
    def __init__(self, build, seconds):
        self.emu = os.path.join(build, "host/emu/quarn_emu")
        self.capture = os.path.join(build, "host/apps/quarn_capture")
        self.plain = os.path.join(build, "bench/plain_capture")
        self.duplex = os.path.join(build, "bench/duplex_rate")
        self.threads = os.path.join(build, "bench/boards_threads")
        self.seconds = seconds
        # quarn_emu's bus for the real-time runs: USB 2.0's unless a bench
        # says otherwise (bench/ceiling).
        self.bus_args = []

    def run(self, rate, argv, env=None):
        r = subprocess.run([self.emu, "-R", str(rate), *self.bus_args, "--", *argv],
                           capture_output=True, text=True, env=env)
        return r.returncode, r.stdout + r.stderr

    @staticmethod
    def board_clean(out):
        return ", lost 0" in out and "ran dry" not in out.replace("ran dry 0 times", "")

    def capture_argv(self, nbytes):
        return [self.capture, "-b", str(BLOCK), "-c", str(NBLOCKS), "-N", str(nbytes), "-o",
                "/dev/null"]

    def plain_argv(self, nbytes):
        return [self.plain, str(nbytes), str(BLOCK), str(NBLOCKS), "/dev/null"]

    def on_demand(self, argv, env=None):
        """What `argv` printed, run against a board on demand; the bench
        ends when it fails."""
        r = subprocess.run([self.emu, "--", *argv], capture_output=True, text=True, env=env)
        if r.returncode != 0:
            sys.exit(f"{argv[0]} failed:\n{r.stdout}{r.stderr}")
        return r.stdout + r.stderr

    def capture_rate(self, nbytes):
        """quarn_capture's MB/s over `nbytes` from a board on demand."""
        out = self.on_demand(self.capture_argv(nbytes))
        # Its rate has the digits that its seconds, to the hundredth, lack.
        m = re.search(r"\(([0-9.]+) MiB/s\)", out)
        if not m:
            sys.exit(f"quarn_capture printed no rate:\n{out}")
        return float(m.group(1)) * 1.048576

    def with_capture(self, rate):
        status, out = self.run(rate, self.capture_argv(rate * self.seconds))
        return status == 0 and self.board_clean(out)

    def with_plain(self, rate):
        status, out = self.run(rate, self.plain_argv(rate * self.seconds))
        return status == 0 and self.board_clean(out)

    def with_duplex(self, mode):
        def trial(rate):
            status, out = self.run(rate, [self.duplex, mode, str(rate * self.seconds), str(BLOCK),
                                          str(NBLOCKS)])
            return status == 0 and self.board_clean(out)
        return trial

    def full_duplex(self):
        # Both ways share the bus, and each takes what the other leaves: the
        # highest rate held each way tells them apart.
        print(f"1. the highest rate held for {self.seconds} s with nothing lost by the back end "
              f"receiving alone, and receiving while a second thread transmits at the same rate, "
              f"on the emulated bus at {BUS_RATE / 1e6:.3f} MB/s (USB 2.0's); blocks of {BLOCK} "
              f"bytes x {NBLOCKS}")
        bounds = rate_search.highest_together(
            {"receive alone": self.with_duplex("rx"),
             "receive in full duplex": self.with_duplex("duplex")}, LOW, BUS_RATE)
        rate_search.print_bounds(bounds)
        # The bus is half duplex: both ways at once, each gets half its time
        # at best, so 0.9 of that half is the target.
        return rate_search.compare(bounds, "receive in full duplex", "receive alone", 0.45)

    def host_cpu_per_mb(self, argv, nbytes, rate=NEAR_BUS_RATE, env=None):
        """The CPU seconds per MB that a program spent streaming `nbytes` from
        a board in real time at `rate`, less the emulated hardware's (its
        clock thread and the time in its URB calls), with nothing lost."""
        with tempfile.NamedTemporaryFile(mode="r") as report:
            env = dict(env or os.environ, QUARN_EMU_CPU_REPORT=report.name)
            status, out = self.run(rate, argv, env)
            line = report.read().split()
        if status != 0 or len(line) != 3 or not self.board_clean(out):
            sys.exit(f"{argv[0]} at {rate / 1e6:.1f} MB/s failed or lost data:\n{out}")
        return (float(line[1]) - float(line[2])) / (nbytes / 1e6)

    def cpu(self, rounds):
        nbytes = NEAR_BUS_RATE * self.seconds
        argv = {"quarn_capture": self.capture_argv(nbytes), "plain loop": self.plain_argv(nbytes)}
        print(f"2. the host's CPU time per MB at {NEAR_BUS_RATE / 1e6:.3f} MB/s (95% of USB 2.0's "
              f"bus) in real time, the process's less the emulated hardware's, rounds of capture, "
              f"loop, loop, capture")
        return paired_rounds(rounds, "quarn_capture", "plain loop",
                             lambda who: self.host_cpu_per_mb(argv[who], nbytes),
                             "ratio quarn_capture / plain loop", 1.05)

    def boards_cpu_per_mb(self, boards, nbytes, threads=False):
        """The host's CPU seconds per MB of `boards` boards at CPU_RATE, each
        on a bus of its own and read by a quarn_capture of its own, or with
        `threads` by a thread each of one process (bench/boards_threads):
        every reading process's time less its emulated hardware's."""
        if threads:
            command = [self.threads, str(boards), str(nbytes), str(BLOCK), str(NBLOCKS)]
        else:
            captures = " & ".join(f"{self.capture} -n {i} -b {BLOCK} -c {NBLOCKS} -N {nbytes} "
                                  f"-o /dev/null" for i in range(boards))
            command = ["bash", "-c", captures + " & wait"]
        with tempfile.NamedTemporaryFile(mode="r") as report:
            # FIFOs of 26 ms, as the four-board tests have: four streams
            # start at once, and with 16 KiB one board lost data at the
            # start now and then, which says nothing of the CPU.
            r = subprocess.run([self.emu, "-b", str(boards), "-H", "-F", "1M", "-R", str(CPU_RATE),
                                "--", *command], capture_output=True, text=True,
                               env=dict(os.environ, QUARN_EMU_CPU_REPORT=report.name))
            lines = [line.split() for line in report.read().splitlines()]
        if r.returncode != 0 or r.stderr.count(", lost 0\n") != boards:
            sys.exit(f"{boards} boards at {CPU_RATE / 1e6:.0f} MB/s lost data or failed:\n{r.stderr}")
        cpu = sum(float(f[1]) - float(f[2]) for f in lines if len(f) == 3)
        return cpu / (boards * nbytes / 1e6)

    def four_boards(self, rounds):
        nbytes = CPU_RATE * self.seconds
        ok = True
        for threads, how in ((False, "a quarn_capture of its own"),
                             (True, "a thread of its own, one process and one context for all")):
            print(f"3. four boards at {CPU_RATE / 1e6:.0f} MB/s, each on a bus of its own and read "
                  f"by {how}, against one: the host's CPU time per MB (the processes' less the "
                  f"emulated hardware's), rounds of 1, 4, 4, 1; nothing lost")
            ok = paired_rounds(rounds, "4 boards", "1 board",
                               lambda who: self.boards_cpu_per_mb(int(who[0]), nbytes, threads),
                               "ratio four / one", 1.1, first="1 board") and ok
        return ok


def alternating_rounds(rounds, order, measure):
    """`rounds` rounds of measure(name) for each name of `order` in turn
    (such as a, b, b, a, so that a machine getting faster or slower during
    a round weighs on each alike): for each round, {name: its figures}."""
    out = []
    for _ in range(rounds):
        got = {who: [] for who in order}
        for who in order:
            got[who].append(measure(who))
        out.append(got)
    return out


def median_interval(values, confidence=0.95):
    """An interval that holds the median of what `values` sample with
    `confidence`, whatever their distribution: two of their order
    statistics; None for too few values."""
    v = sorted(values)
    n = len(v)
    tail = (1 - confidence) / 2
    # The largest k for which fewer than k of n lie below the median with
    # a chance of at most `tail`.
    k, below = 0, 0.0
    while k < n:
        p = math.comb(n, k) / 2 ** n
        if below + p > tail:
            break
        below += p
        k += 1
    return (v[k - 1], v[n - k]) if k >= 1 else None


def paired_rounds(rounds, a, b, cpu_per_mb, label, target, first=None, min_rounds=7):
    """Rounds of `first` (a unless given), the other, the other, `first`,
    each a figure of CPU seconds per MB (`cpu_per_mb(name)`), until the
    interval of the median of the rounds' ratios a / b lies on one side of
    `target` (at most), or `rounds` have run: prints each one's median and
    range, the ratio's median and interval, the rounds it took, and the
    verdict; whether it passed (an undecided one did not)."""
    first = first or a
    other = b if first == a else a
    per_mb = {first: [], other: []}
    ratios = []
    verdict, interval = "UNDECIDED", None
    while len(ratios) < rounds:
        (got,) = alternating_rounds(1, (first, other, other, first), cpu_per_mb)
        for who, v in got.items():
            per_mb[who].append(statistics.mean(v))
        ratios.append(per_mb[a][-1] / per_mb[b][-1])
        interval = median_interval(ratios) if len(ratios) >= min_rounds else None
        if interval and interval[1] <= target:
            verdict = "PASS"
        elif interval and interval[0] > target:
            verdict = "FAIL"
        if verdict != "UNDECIDED":
            break
    for who, v in per_mb.items():
        print(f"  {who}: {statistics.median(v) * 1e3:.3f} ms per MB "
              f"(range {min(v) * 1e3:.3f} to {max(v) * 1e3:.3f})")
    shown = f"{interval[0]:.3f} to {interval[1]:.3f}" if interval else "too few rounds"
    print(f"  {label}: {statistics.median(ratios):.3f}, the median within {shown} (95%), "
          f"after {len(ratios)} rounds; target at most {target}: {verdict}")
    return verdict == "PASS"


def main():
    args = [a for a in sys.argv[1:] if a != "--cpu-only"]
    cpu_only = len(args) < len(sys.argv) - 1
    seconds = int(args[1]) if len(args) > 1 else 10
    rounds = int(args[2]) if len(args) > 2 else 41
    bench = Bench(args[0], seconds)
    ok = cpu_only or bench.full_duplex()
    ok = bench.cpu(rounds) and ok
    ok = bench.four_boards(rounds) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
