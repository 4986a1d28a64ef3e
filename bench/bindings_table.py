"""The language packages' table of scripts/bench.sh bindings, and its verdict.

Reads the run's lines, "ROUND WINDOW THREADS PACKAGE CALLS/S [µs]" (WINDOW
short or long; PACKAGE a language, or pool-DEPTH for the Node.js pool, whose
line ends with the median µs from generate() to its record), and prints, for
each package, the median over the rounds of its ratio to C's run in the same
round, with quartiles: on 1 thread C's time over the package's (× C's
time), on 8 threads the package's calls a second over C's.

The goals, each against C in the same run: one thread at most 1.05 times
C's time and 8 threads at least 0.9 times C's calls a second, in both
windows, for the C++ layer, Go, Rust, Node.js and Java; the Node.js pool at
least 0.65 at 8 calls in flight a worker. Python has none on 8 threads (the
GIL lets one thread at a time convert its texts: docs/performance.md) and
none on 1 either. A package misses its goal when its median is worse than
the goal by more than the run's noise: the widest that the C++ layer's and
Rust's medians stray from 1 in any setting, since neither adds anything to
C's call that the other languages do not. Exits 1 when a package misses.

Usage: bindings_table.py RUN.txt CORES
"""
import statistics
import sys

ONE_THREAD_GOAL, EIGHT_THREADS_GOAL, POOL_GOAL = 1.05, 0.9, 0.65
GOALS_FOR = ("C++", "Go", "Rust", "Node.js", "Java")
NOISE_FROM = ("C++", "Rust")
NAMES = {
    "C": "C (`generate_epwd` itself)",
    "C++": "C++ (`encrypt_pass.hpp`)",
    "Python": "Python (`encrypt_pass`, ctypes)",
    "Go": "Go (`encryptpass`, cgo)",
    "Rust": "Rust (`encrypt_pass`)",
    "Node.js": "Node.js (`encrypt-pass`, koffi; 8 worker threads)",
    "Java": "Java (`encryptpass`, JNA)",
}


def main(path, cores):
    runs = {}
    for line in open(path):
        round_, window, threads, package, *figures = line.split()
        if not figures:
            sys.exit(f"no figure from {package} ({window} window, {threads} threads, round {round_})")
        runs[(round_, window, int(threads), package)] = [float(f) for f in figures]
    rounds = sorted({key[0] for key in runs})
    if len(rounds) < 3:
        sys.exit("fewer than 3 rounds: no quartiles")

    def ratios(window, threads, package):
        """Each round's ratio to C, oriented so that more is better below 1."""
        values = []
        for r in rounds:
            rate, c = runs[(r, window, threads, package)][0], runs[(r, window, threads, "C")][0]
            values.append(c / rate if threads == 1 else rate / c)
        return values

    def quartiles(values):
        q1, q2, q3 = statistics.quantiles(values, n=4)
        return q2, f"{q2:.3f} ({q1:.3f}–{q3:.3f})"

    def median_rate(window, threads, package):
        return statistics.median(runs[(r, window, threads, package)][0] for r in rounds)

    packages = list(dict.fromkeys(key[3] for key in runs if not key[3].startswith("pool-")))
    settings = [(w, t) for t in (1, 8) for w in ("short", "long")]
    medians = {}
    print(f"| package, 2048-bit key, cores {cores} | µs a call, 1 thread | × C's time, "
          "first 5,000 calls | × C's time, 40,000 calls | calls/s, 8 threads | "
          "× C's calls/s, first 5,000 calls a thread | × C's calls/s, 40,000 calls a thread |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for package in packages:
        cells = []
        for window, threads in settings:
            if package == "C":
                cells.append("1")
                continue
            medians[(package, window, threads)], text = quartiles(ratios(window, threads, package))
            cells.append(text)
        print("| %s | %.1f | %s | %s | %.0f | %s | %s |" % (
            NAMES.get(package, package), 1e6 / median_rate("long", 1, package), cells[0], cells[1],
            median_rate("long", 8, package), cells[2], cells[3]))

    print()
    print("| Node.js pool, 8 workers | calls/s | × C's 8 threads, first 5,000 calls a worker | "
          "× C's 8 threads, 40,000 calls a worker | µs from generate() to its record |")
    print("|---|---:|---:|---:|---:|")
    for depth in (1, 8):
        package = f"pool-{depth}"
        cells = []
        for window in ("short", "long"):
            medians[(package, window, 8)], text = quartiles(ratios(window, 8, package))
            cells.append(text)
        latency = statistics.median(runs[(r, "long", 8, package)][1] for r in rounds)
        print("| %d call%s in flight a worker | %.0f | %s | %s | %.1f |" % (
            depth, "" if depth == 1 else "s", median_rate("long", 8, package), cells[0], cells[1],
            latency))

    noise = max(abs(medians[(p, w, t)] - 1) for p in NOISE_FROM for w, t in settings)
    misses = []
    for package in GOALS_FOR:
        for window, threads in settings:
            value = medians[(package, window, threads)]
            if threads == 1 and value > ONE_THREAD_GOAL + noise:
                misses.append(f"{package}: {value:.3f} of C's time on 1 thread ({window} window), "
                              f"goal {ONE_THREAD_GOAL}")
            if threads == 8 and value < EIGHT_THREADS_GOAL - noise:
                misses.append(f"{package}: {value:.3f} of C's calls/s on 8 threads ({window} window), "
                              f"goal {EIGHT_THREADS_GOAL}")
    for window in ("short", "long"):
        value = medians[("pool-8", window, 8)]
        if value < POOL_GOAL - noise:
            misses.append(f"Node.js pool: {value:.3f} of C's calls/s at 8 calls in flight a worker "
                          f"({window} window), goal {POOL_GOAL}")
    print()
    print(f"{len(rounds)} rounds; the run's noise (C++ and Rust, farthest from 1): {noise:.3f}")
    for miss in misses:
        print("MISSED: " + miss)
    if misses:
        sys.exit(1)
    print("every package within its goal, give or take the noise")


if __name__ == "__main__":
    main(*sys.argv[1:])
