"""The highest rate that programs hold, searched side by side.

A trial runs a program at a rate for some seconds and passes when nothing
was lost.  Near a program's limit a trial passes or fails by chance, and
one chance failure must not fix the estimate: each rate's verdict is the
majority of up to three trials (two that agree decide).  The search halves
the interval between a rate held and a rate not held, in log space, until
they are within PRECISION of each other; every program's probe of a round
runs before the next round, in an order that turns from round to round, so
that a machine getting faster or slower weighs on all alike."""

import math


def held(trial, rate, log):
    """Whether `trial(rate)` passes two times before it fails two."""
    passes = fails = 0
    while passes < 2 and fails < 2:
        if trial(rate):
            passes += 1
        else:
            fails += 1
    log.append((rate, passes == 2))
    return passes == 2


def highest_together(trials, low, high, precision=1.08, report=print):
    """For each name in `trials` (name -> trial), the interval (held, not
    held) that its highest rate lies in, from `low` to `high`; a program
    that does not hold `low` gets (0, low), one that holds `high` (high,
    inf).  `report(line)` is told each verdict."""
    names = list(trials)
    bounds = {}
    logs = {n: [] for n in names}
    for n in names:
        if not held(trials[n], low, logs[n]):
            bounds[n] = (0, low)
        elif held(trials[n], high, logs[n]):
            bounds[n] = (high, math.inf)
        else:
            bounds[n] = (low, high)
        report(f"  {n}: {low / 1e6:.2f} MB/s {'held' if bounds[n][0] >= low else 'not held'}, "
               f"{high / 1e6:.2f} MB/s {'held' if bounds[n][0] >= high else 'not held'}")
    turn = 0
    while True:
        open_ = [n for n in names if 0 < bounds[n][0] and bounds[n][1] < math.inf and
                 bounds[n][1] / bounds[n][0] > precision]
        if not open_:
            return bounds
        order = open_[turn % len(open_):] + open_[:turn % len(open_)]
        turn += 1
        line = []
        for n in order:
            lo, hi = bounds[n]
            mid = int(math.sqrt(lo * hi)) // 4 * 4
            ok = held(trials[n], mid, logs[n])
            bounds[n] = (mid, hi) if ok else (lo, mid)
            line.append(f"{n} {mid / 1e6:.2f} MB/s {'held' if ok else 'not held'}")
        report("  " + "; ".join(line))


def print_bounds(bounds):
    """One line per program: the rate it held and the one it did not."""
    for name, (lo, hi) in bounds.items():
        top = "the bus's rate" if hi == math.inf else f"{hi / 1e6:.2f} MB/s not held"
        print(f"  {name}: {lo / 1e6:.2f} MB/s held; {top}")


def compare(bounds, a, b, target):
    """Prints the ratio of a's highest rate held to b's, with the spread
    that their intervals allow, against `target` (at least); whether it
    passes."""
    (a_lo, a_hi), (b_lo, b_hi) = bounds[a], bounds[b]
    ratio = a_lo / b_lo if b_lo else 0
    low = a_lo / b_hi if b_hi != math.inf else ratio
    high = a_hi / b_lo if a_hi != math.inf and b_lo else ratio
    ok = ratio >= target
    print(f"  ratio {a} / {b}: {ratio:.3f} (the intervals allow {low:.3f} to {high:.3f}); "
          f"target at least {target}: {'PASS' if ok else 'FAIL'}")
    return ok
