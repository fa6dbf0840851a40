"""The SoapySDR module, measured side by side in one run (bench/soapy):
1. CS16 readStream (bench/soapy_rx), and acquireReadBuffer with
   releaseReadBuffer, against quarn_capture, the same bytes
   from an emulated board on demand with the same block sizes, in rounds of
   module, direct, capture, capture, direct, module: what the module costs where the host
   alone sets the pace, readStream's copy of each block into the caller's
   buffer included (quarn_capture writes from the stream's blocks);
2. CF32 against CS16 through the module: the module's conversion, as CPU
   time per element, in rounds of CS16, CF32, CF32, CS16;
3. the highest real-time rate held for SECONDS with no overflow and
   nothing lost on the board, by quarn_capture, the module direct, and the
   module through SoapyRemote on localhost over TCP and UDP (rate_search):
   the module against quarn_capture (target at least 0.95), SoapyRemote
   against the module direct (at least 0.9).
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


def run(argv, env=None):
    r = subprocess.run(argv, capture_output=True, text=True, env=env)
    return r.returncode, r.stdout + r.stderr


def soapy_rx(emu_args, device, fmt, elements, stream_args="", emu=None, env=None):
    """(seconds, cpu seconds, overflows, output) of a soapy_rx run."""
    argv = [SOAPY_RX, device, fmt, str(elements), stream_args]
    if emu is not None:
        argv = [emu, *emu_args, "--", *argv]
    status, out = run(argv, env)
    m = re.search(r"elements (\d+) seconds ([0-9.]+) overflows (\d+) cpu ([0-9.]+)", out)
    if status != 0 or not m:
        return None, None, None, out
    return float(m.group(2)), float(m.group(4)), int(m.group(3)), out


def capture_seconds(nbytes):
    status, out = run([BENCH.emu, "--", *BENCH.capture_argv(nbytes)])
    # Its rate has the digits that its seconds, to the hundredth, lack.
    m = re.search(r"\(([0-9.]+) MiB/s\)", out)
    if status != 0 or not m:
        sys.exit("quarn_capture failed:\n" + out)
    return nbytes / (float(m.group(1)) * 1048576)


def spread(values):
    return f"{statistics.median(values):.3f} (range {min(values):.3f} to {max(values):.3f})"


def throughput(mib, rounds):
    half = (mib << 20) // 2
    order = ("module", "direct", "capture", "capture", "direct", "module")
    rates = {"module": [], "direct": [], "capture": []}
    for _ in range(rounds):
        times = {who: [] for who in rates}
        for who in order:
            if who == "capture":
                secs = capture_seconds(half)
            else:
                fmt = "CS16" if who == "module" else "direct"
                secs, _, _, out = soapy_rx([], "driver=quarn", fmt, half // 4, emu=EMU)
                if secs is None:
                    sys.exit("soapy_rx failed:\n" + out)
            times[who].append(secs)
        for who, t in times.items():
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


def conversion(mib, rounds):
    elements = (mib << 20) // 4 // 2
    costs, walls = [], []
    for _ in range(rounds):
        cpu = {"CS16": [], "CF32": []}
        wall = {"CS16": [], "CF32": []}
        for fmt in ("CS16", "CF32", "CF32", "CS16"):
            secs, c, _, out = soapy_rx([], "driver=quarn", fmt, elements, emu=EMU)
            if secs is None:
                sys.exit("soapy_rx failed:\n" + out)
            cpu[fmt].append(c)
            wall[fmt].append(secs)
        costs.append((sum(cpu["CF32"]) - sum(cpu["CS16"])) / (2 * elements) * 1e9)
        walls.append(sum(wall["CF32"]) / sum(wall["CS16"]))
    print(f"2. CF32 against CS16 through the module, {mib // 2} MiB of CS16 each, {rounds} rounds "
          f"(CS16, CF32, CF32, CS16)")
    print(f"  the module's conversion: {spread(costs)} ns of CPU per element")
    print(f"  wall time CF32 / CS16: {spread(walls)}")


def module_trial(seconds, fmt="CS16", bus_args=()):
    """A trial of the module direct at a rate, in `fmt`, on quarn_emu's bus."""
    def trial(rate):
        secs, _, overflows, out = soapy_rx(["-R", str(rate), *bus_args], "driver=quarn", fmt,
                                           rate * seconds // 4, emu=EMU)
        return secs is not None and overflows == 0 and rate_bench.Bench.board_clean(out)
    return trial


def remote_trial(seconds, env, prot, bus_args=()):
    """A trial of the module through SoapyRemote on localhost over `prot`."""
    def trial(rate):
        server = remote_server.Server(env, EMU, ["-R", str(rate), *bus_args])
        try:
            secs, _, overflows, out = soapy_rx(
                [], ",".join(f"{k}={v}" for k, v in server.args().items()), "CS16",
                rate * seconds // 4, f"remote:prot={prot}", env=env)
        finally:
            server.stop()
        return (secs is not None and overflows == 0 and
                rate_bench.Bench.board_clean(server.output()))
    return trial


def held_rates(seconds):
    direct = module_trial(seconds)

    def remote(prot):
        return remote_trial(seconds, env, prot)

    print(f"3. the highest rate of a board in real time held for {seconds} s with no overflow and "
          f"nothing lost, on the emulated bus at USB 2.0's {rate_bench.BUS_RATE / 1e6:.3f} MB/s")
    with remote_server.dns_sd() as env:
        bounds = rate_search.highest_together(
            {"quarn_capture": BENCH.with_capture, "direct": direct, "remote tcp": remote("tcp"),
             "remote udp": remote("udp")},
            rate_bench.LOW, rate_bench.BUS_RATE)
    rate_search.print_bounds(bounds)
    ok = rate_search.compare(bounds, "direct", "quarn_capture", 0.95)
    ok = rate_search.compare(bounds, "remote tcp", "direct", 0.9) and ok
    return rate_search.compare(bounds, "remote udp", "direct", 0.9) and ok


def main():
    global BENCH, EMU, SOAPY_RX
    build = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    BENCH = rate_bench.Bench(build, seconds)
    EMU = BENCH.emu
    SOAPY_RX = os.path.join(build, "bench/soapy_rx")
    os.environ["SOAPY_SDR_PLUGIN_PATH"] = os.path.join(build, "host/soapy")
    ok = throughput(mib, rounds)
    conversion(mib, rounds)
    ok = held_rates(seconds) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
