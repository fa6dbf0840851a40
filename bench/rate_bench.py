"""Real-time rates on the emulated bus, side by side in one run (bench/rate):
1. the highest rate of a board in real time held for SECONDS with nothing
   lost: quarn_capture against a plain libusb loop with the same sizes, and
   the back end receiving with a transmit stream running at the same rate
   against it receiving alone (the bus is half duplex: the two ways share
   its time, as on USB 2.0) (rate_search: each rate decided by the
   majority of up to three trials, the interval halved to 8%);
2. CPU time per MB at 40 MB/s, quarn_capture against the plain loop: the
   process's CPU time less the emulated hardware's (its clock thread), in
   rounds of capture, loop, loop, capture;
3. four boards at 40 MB/s, each on a bus of its own and read by a
   quarn_capture of its own, against one board: CPU time per MB.
Every program is judged by the board's own account of what it lost (and,
for transmit, of how often it ran dry): the capture's overrun count is
conservative, and the plain loop keeps none.  How often the capture
reported an overrun in a run that lost nothing is shown beside.
   rate_bench.py BUILD_DIR [SECONDS] [ROUNDS] [--cpu-only]"""

import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile

import rate_search

BLOCK, NBLOCKS = 16384, 64
BUS_RATE = 13 * 512 * 8000  # USB 2.0's bulk rate: the fastest a board can stream
LOW = 4 << 20
CPU_RATE = 40000000


class Bench:
    def __init__(self, build, seconds):
        self.emu = os.path.join(build, "host/emu/quarn_emu")
        self.capture = os.path.join(build, "host/apps/quarn_capture")
        self.plain = os.path.join(build, "bench/plain_capture")
        self.duplex = os.path.join(build, "bench/duplex_rate")
        self.threads = os.path.join(build, "bench/boards_threads")
        self.seconds = seconds
        self.clean_runs = 0
        self.reported = 0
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
        ok = status == 0 and self.board_clean(out)
        if ok:
            self.clean_runs += 1
            self.reported += "overrun" in out
        return ok

    def with_plain(self, rate):
        status, out = self.run(rate, self.plain_argv(rate * self.seconds))
        return status == 0 and self.board_clean(out)

    def with_duplex(self, mode):
        def trial(rate):
            status, out = self.run(rate, [self.duplex, mode, str(rate * self.seconds), str(BLOCK),
                                          str(NBLOCKS)])
            return status == 0 and self.board_clean(out)
        return trial

    def rates(self):
        print(f"1. the highest rate of a board in real time held for {self.seconds} s with "
              f"nothing lost, on the emulated bus at USB 2.0's {BUS_RATE / 1e6:.3f} MB/s; "
              f"blocks of {BLOCK} bytes x {NBLOCKS}")
        bounds = rate_search.highest_together(
            {"quarn_capture": self.with_capture, "plain loop": self.with_plain,
             "receive alone": self.with_duplex("rx"),
             "receive in full duplex": self.with_duplex("duplex")},
            LOW, BUS_RATE)
        rate_search.print_bounds(bounds)
        print(f"  quarn_capture reported an overrun in {self.reported} of its "
              f"{self.clean_runs} runs that lost nothing")
        ok = rate_search.compare(bounds, "quarn_capture", "plain loop", 0.95)
        # The bus is half duplex: both ways at once, each gets half its time
        # at best, so 0.9 of that half is the target.
        return rate_search.compare(bounds, "receive in full duplex", "receive alone", 0.45) and ok

    def host_cpu_per_mb(self, argv, nbytes):
        """The CPU seconds per MB that a program spent, less the clock's."""
        with tempfile.NamedTemporaryFile(mode="r") as report:
            env = dict(os.environ, QUARN_EMU_CPU_REPORT=report.name)
            status, out = self.run(CPU_RATE, argv, env)
            line = report.read().split()
        if status != 0 or len(line) != 3:
            sys.exit(f"{argv[0]} at {CPU_RATE / 1e6:.0f} MB/s failed:\n{out}")
        return (float(line[1]) - float(line[2])) / (nbytes / 1e6)

    def cpu(self, rounds):
        nbytes = CPU_RATE * self.seconds
        argv = {"quarn_capture": self.capture_argv(nbytes), "plain loop": self.plain_argv(nbytes)}
        print(f"2. CPU time per MB at {CPU_RATE / 1e6:.0f} MB/s, less the emulated hardware's, "
              f"{rounds} rounds (capture, loop, loop, capture)")
        return paired_rounds(rounds, "quarn_capture", "plain loop",
                             lambda who: self.host_cpu_per_mb(argv[who], nbytes),
                             "ratio quarn_capture / plain loop", 1.05)

    def boards_cpu_per_mb(self, boards, nbytes, threads=False):
        """CPU seconds per MB of `boards` boards at CPU_RATE, each on a bus
        of its own and read by a quarn_capture of its own, or with
        `threads` by a thread each of one process (bench/boards_threads):
        every process's time, the emulated hardware's included, which is the
        same per MB for any number of boards."""
        if threads:
            command = [self.threads, str(boards), str(nbytes), str(BLOCK), str(NBLOCKS)]
        else:
            captures = " & ".join(f"{self.capture} -n {i} -b {BLOCK} -c {NBLOCKS} -N {nbytes} "
                                  f"-o /dev/null" for i in range(boards))
            command = ["bash", "-c", captures + " & wait"]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        # FIFOs of 26 ms, as the four-board tests have: four streams start
        # at once, and with 16 KiB one board lost data at the start now and
        # then, which says nothing of the CPU.
        r = subprocess.run([self.emu, "-b", str(boards), "-H", "-F", "1M", "-R", str(CPU_RATE),
                            "--", *command], capture_output=True, text=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if r.returncode != 0 or r.stderr.count(", lost 0\n") != boards:
            sys.exit(f"{boards} boards at {CPU_RATE / 1e6:.0f} MB/s lost data or failed:\n{r.stderr}")
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return cpu / (boards * nbytes / 1e6)

    def four_boards(self, rounds):
        nbytes = CPU_RATE * self.seconds
        ok = True
        for threads, how in ((False, "a quarn_capture of its own"),
                             (True, "a thread of its own, one process and one context for all")):
            print(f"3. four boards at {CPU_RATE / 1e6:.0f} MB/s, each on a bus of its own and read "
                  f"by {how}, against one: CPU time per MB of all the processes, the emulated "
                  f"hardware's included, {rounds} rounds (1, 4, 4, 1); nothing lost")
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


def paired_rounds(rounds, a, b, cpu_per_mb, label, target, first=None):
    """`rounds` rounds of `first` (a unless given), the other, the other,
    `first`, each a figure of CPU seconds per MB (`cpu_per_mb(name)`):
    prints each one's median and range, and the median of the rounds'
    ratios a / b against `target` (at most); whether it passes."""
    first = first or a
    other = b if first == a else a
    per_mb = {first: [], other: []}
    ratios = []
    for got in alternating_rounds(rounds, (first, other, other, first), cpu_per_mb):
        for who, v in got.items():
            per_mb[who].append(statistics.mean(v))
        ratios.append(per_mb[a][-1] / per_mb[b][-1])
    for who, v in per_mb.items():
        print(f"  {who}: {statistics.median(v) * 1e3:.3f} ms per MB "
              f"(range {min(v) * 1e3:.3f} to {max(v) * 1e3:.3f})")
    ratio = statistics.median(ratios)
    verdict = "PASS" if ratio <= target else "FAIL"
    print(f"  {label}: {ratio:.3f} (range {min(ratios):.3f} to {max(ratios):.3f}); "
          f"target at most {target}: {verdict}")
    return ratio <= target


def main():
    args = [a for a in sys.argv[1:] if a != "--cpu-only"]
    cpu_only = len(args) < len(sys.argv) - 1
    seconds = int(args[1]) if len(args) > 1 else 10
    rounds = int(args[2]) if len(args) > 2 else 7
    bench = Bench(args[0], seconds)
    ok = cpu_only or bench.rates()
    ok = bench.cpu(rounds) and ok
    ok = bench.four_boards(rounds) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
