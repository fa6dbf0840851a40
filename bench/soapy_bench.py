"""The SoapySDR module, measured side by side in one run (bench/soapy):
1. CS16 readStream (bench/soapy_rx), and acquireReadBuffer with
   releaseReadBuffer, against quarn_capture, the same bytes
   from an emulated board on demand with the same block sizes, in rounds of
   module, direct, capture, capture, direct, module: what the module costs where the host
   alone sets the pace, readStream's copy of each block into the caller's
   buffer included (quarn_capture writes from the stream's blocks);
2. CF32 against CS16 through the module: the module's conversion, as CPU
   time per element, in rounds of CS16, CF32, CF32, CS16;
3. the host's CPU time per MB at 95% of USB 2.0's bus in real time, the
   process's less the emulated hardware's, as bench/rate's part 2: the
   module direct (at most DIRECT_CPU_TARGET) and through readStream in CS16
   (at most READSTREAM_CPU_TARGET) against quarn_capture; and the highest
   rate held, SoapyRemote on localhost over TCP and UDP against the module
   direct (at least REMOTE_TARGET of it; SoapyRemote holds less than the
   bus).
   soapy_bench.py BUILD_DIR [MIB] [ROUNDS] [SECONDS]"""

import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "host", "soapy", "tests"))
import rate_bench  # noqa: E402
import rate_search  # noqa: E402
import remote_server  # noqa: E402

# The module's defaults, which bench/rate gives quarn_capture too.
BLOCK, NBLOCKS = rate_bench.BLOCK, rate_bench.NBLOCKS
# SoapyRemote through localhost holds at least this share of the rate that
# the module holds direct.
REMOTE_TARGET = 0.4
# The host's CPU per MB against quarn_capture's: direct access hands out
# the stream's blocks as quarn_capture writes from them; readStream copies
# each into the caller's buffer.
DIRECT_CPU_TARGET = 1.15
READSTREAM_CPU_TARGET = 2.0


class SoapyBench(rate_bench.Bench):
    def __init__(self, build, seconds):
        super().__init__(build, seconds)
        self.soapy_rx_path = os.path.join(build, "bench/soapy_rx")
        os.environ["SOAPY_SDR_PLUGIN_PATH"] = os.path.join(build, "host/soapy")

    def soapy_rx(self, emu_args, device, fmt, elements, stream_args="", under_emu=True, env=None):
        """(seconds, cpu seconds, overflows, output) of a soapy_rx run."""
        argv = [self.soapy_rx_path, device, fmt, str(elements), stream_args]
        if under_emu:
            argv = [self.emu, *emu_args, "--", *argv]
        r = subprocess.run(argv, capture_output=True, text=True, env=env)
        out = r.stdout + r.stderr
        m = re.search(r"elements (\d+) seconds ([0-9.]+) overflows (\d+) cpu ([0-9.]+)", out)
        if r.returncode != 0 or not m:
            return None, None, None, out
        return float(m.group(2)), float(m.group(4)), int(m.group(3)), out

    def rx_on_demand(self, fmt, elements):
        """soapy_rx's (seconds, cpu seconds) over `elements` from a board on demand."""
        secs, cpu, _, out = self.soapy_rx([], "driver=quarn", fmt, elements)
        if secs is None:
            sys.exit("soapy_rx failed:\n" + out)
        return secs, cpu

    def throughput(self, mib, rounds):
        half = (mib << 20) // 2
        order = ("module", "direct", "capture", "capture", "direct", "module")

        def seconds(who):
            if who == "capture":
                return half / (self.capture_rate(half) * 1e6)
            return self.rx_on_demand("CS16" if who == "module" else "direct", half // 4)[0]

        rates = {"module": [], "direct": [], "capture": []}
        for got in rate_bench.alternating_rounds(rounds, order, seconds):
            for who, t in got.items():
                rates[who].append(2 * half / sum(t) / 1e6)
        ratios = [m / c for m, c in zip(rates["module"], rates["capture"])]
        direct = [d / c for d, c in zip(rates["direct"], rates["capture"])]
        print(f"1. {mib} MiB from a board on demand, blocks of {BLOCK} bytes x {NBLOCKS}, "
              f"{rounds} rounds ({', '.join(order)})")
        print(f"  SoapySDR CS16 readStream:      {statistics.median(rates['module']):6.2f} MB/s")
        print(f"  acquire and release (direct):  {statistics.median(rates['direct']):6.2f} MB/s")
        print(f"  quarn_capture:                 {statistics.median(rates['capture']):6.2f} MB/s")
        print(f"  ratio module / quarn_capture, median of the rounds: {spread(ratios)}")
        ok = statistics.median(direct) >= 0.98
        print(f"  ratio direct / quarn_capture, median of the rounds: {spread(direct)}; "
              f"target at least 0.98: {'PASS' if ok else 'FAIL'}")
        return ok

    def conversion(self, mib, rounds):
        elements = (mib << 20) // 4 // 2
        costs, walls = [], []
        for got in rate_bench.alternating_rounds(rounds, ("CS16", "CF32", "CF32", "CS16"),
                                                 lambda fmt: self.rx_on_demand(fmt, elements)):
            wall = {fmt: sum(s for s, _ in v) for fmt, v in got.items()}
            cpu = {fmt: sum(c for _, c in v) for fmt, v in got.items()}
            costs.append((cpu["CF32"] - cpu["CS16"]) / (2 * elements) * 1e9)
            walls.append(wall["CF32"] / wall["CS16"])
        print(f"2. CF32 against CS16 through the module, {mib // 2} MiB of CS16 each, {rounds} "
              f"rounds (CS16, CF32, CF32, CS16)")
        print(f"  the module's conversion: {spread(costs)} ns of CPU per element")
        print(f"  wall time CF32 / CS16: {spread(walls)}")

    def module_run(self, fmt, rate):
        """Whether the module direct, in `fmt`, held `rate` on quarn_emu's bus."""
        secs, _, overflows, out = self.soapy_rx(["-R", str(rate), *self.bus_args], "driver=quarn",
                                                fmt, rate * self.seconds // 4)
        return secs is not None and overflows == 0 and self.board_clean(out)

    def remote_run(self, env, prot, rate):
        """The same through SoapyRemote on localhost over `prot`."""
        server = remote_server.Server(env, self.emu, ["-R", str(rate), *self.bus_args])
        try:
            secs, _, overflows, out = self.soapy_rx(
                [], ",".join(f"{k}={v}" for k, v in server.args().items()), "CS16",
                rate * self.seconds // 4, f"remote:prot={prot}", under_emu=False, env=env)
        finally:
            server.stop()
        return secs is not None and overflows == 0 and self.board_clean(server.output())

    # Trials of a rate (bench/ceiling).
    def module_trial(self, fmt="CS16"):
        return lambda rate: self.module_run(fmt, rate)

    def remote_trial(self, env, prot):
        return lambda rate: self.remote_run(env, prot, rate)

    def host_cpu(self, rounds):
        nbytes = rate_bench.NEAR_BUS_RATE * self.seconds
        argv = {"readStream": [self.soapy_rx_path, "driver=quarn", "CS16", str(nbytes // 4), ""],
                "direct": [self.soapy_rx_path, "driver=quarn", "direct", str(nbytes // 4), ""],
                "quarn_capture": self.capture_argv(nbytes)}
        print(f"3. the host's CPU time per MB at {rate_bench.NEAR_BUS_RATE / 1e6:.3f} MB/s (95% of "
              f"USB 2.0's bus) in real time, less the emulated hardware's, blocks of {BLOCK} bytes "
              f"x {NBLOCKS}, rounds of each against quarn_capture")
        cost = lambda who: self.host_cpu_per_mb(argv[who], nbytes)  # noqa: E731
        ok = rate_bench.paired_rounds(rounds, "direct", "quarn_capture", cost,
                                      "ratio direct / quarn_capture", DIRECT_CPU_TARGET)
        return rate_bench.paired_rounds(rounds, "readStream", "quarn_capture", cost,
                                        "ratio readStream / quarn_capture",
                                        READSTREAM_CPU_TARGET) and ok

    def remote_rates(self):
        # SoapyRemote holds less than the bus: its highest rate tells it.
        print(f"3b. the highest rate held for {self.seconds} s with no overflow and nothing lost, "
              f"the module direct against SoapyRemote on localhost over TCP and UDP, on the "
              f"emulated bus at {rate_bench.BUS_RATE / 1e6:.3f} MB/s")
        with remote_server.dns_sd() as env:
            bounds = rate_search.highest_together(
                {"direct": self.module_trial("CS16"), "remote tcp": self.remote_trial(env, "tcp"),
                 "remote udp": self.remote_trial(env, "udp")},
                rate_bench.LOW, rate_bench.BUS_RATE)
        rate_search.print_bounds(bounds)
        ok = rate_search.compare(bounds, "remote tcp", "direct", REMOTE_TARGET)
        return rate_search.compare(bounds, "remote udp", "direct", REMOTE_TARGET) and ok


def spread(values):
    return f"{statistics.median(values):.3f} (range {min(values):.3f} to {max(values):.3f})"


def main():
    build = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    bench = SoapyBench(build, seconds)
    ok = bench.throughput(mib, rounds)
    bench.conversion(mib, rounds)
    ok = bench.host_cpu(41) and ok
    ok = bench.remote_rates() and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
