#!/usr/bin/env python3
"""Threads sharing one read-only quillon.Tree, and a batched 1 % window from Python
against the same query from C++, in one run.

    bench/python_threads.py --tree T --small S --large L --points P
        [--module DIR ...] [--runner quillon_runner --moving M] [--cores 8-11] [--reps 3]

T is a 2-d tree file and S, L, P and M data-set files of windows, points and moving
windows, as bench/compare_peers.sh makes them (quillon.tree, small.txt, large.txt,
points.txt and moving.txt in its work folder, beside the runner it builds). Every --module DIR (a folder holding the quillon package, e.g.
build/python) is measured in a process of its own, the modules and the C++ runner
taking turns in each of --reps rounds, so that two builds of the binding are compared
under the same load. Each process pins itself to --cores when given.

Thread table: 1, 2, 4 and 8 threads on one Tree opened read-only without a cache, the
threads started and given one warm-up call beforehand (each opens its reader then),
the work (--rounds times the queries per thread, as the C++ runner's threads mode)
handed out in chunks of --batch queries from one counter, so a thread on a busy core
takes fewer. Each figure is queries per second over all threads:
  range_many   one range_many call per chunk of 0.01 % windows (S)
  query        one query call per chunk (the (2, m) pairs form)
  knn_many     one knn_many call per chunk of points (P), k = 20
  intersection one intersection call per window (a loop in Python)
1 % windows (L), one thread: microseconds per window of range_many over all of L, of
one range call per window (each the best of five in the round, after a first call), and
the C++ runner's figures: timed the same way (its warm mode), "warm window sorted ids",
Index::range gathering each window's ids ascending (the same work as range_many, without
the arrays), and "warm window count", a walk that counts the objects found without
gathering them; and "window large cache 0", that count in one pass on a tree opened
afresh (as bench/compare_peers.sh has it). range_many is compared with each per round
and best against best over the rounds.
Medians over the rounds; the spread is printed beside them.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

THREAD_COUNTS = (1, 2, 4, 8)
FIGURES = ("range_many", "query", "knn_many", "intersection")


def read_rows(path, cols):
    import numpy as np
    values = np.loadtxt(path, dtype=np.float64, ndmin=2)
    return np.ascontiguousarray(values[:, 1:1 + cols], dtype=np.float32)


class Pool:
    """Threads that run work(chunk) for chunks taken from one counter, on demand."""

    def __init__(self, count, work, warm):
        self.count, self.work, self.warm = count, work, warm
        self.start = threading.Barrier(count + 1)
        self.done = threading.Barrier(count + 1)
        self.chunks = None
        self.stop = False
        self.threads = [threading.Thread(target=self.loop, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def loop(self):
        self.warm()  # the thread's first call opens its reader
        while True:
            self.start.wait()
            if self.stop:
                return
            for chunk in self.chunks:  # a shared iterator: next() is taken under the interpreter lock
                self.work(chunk)
            self.done.wait()

    def run(self, chunks):
        self.chunks = iter(chunks)
        t0 = time.perf_counter()
        self.start.wait()
        self.done.wait()
        return time.perf_counter() - t0

    def close(self):
        self.stop = True
        self.start.wait()
        for t in self.threads:
            t.join()


def child(args):
    if args.cores:
        os.sched_setaffinity(0, parse_cores(args.cores))
    import numpy as np
    import quillon
    small = read_rows(args.small, 4)
    large = read_rows(args.large, 4)
    points = read_rows(args.points, 2)
    tree = quillon.Tree.open(args.tree, cache_blocks=0, interleaved=False)
    small_tuples = [tuple(float(v) for v in row) for row in small]
    batch = args.batch
    small_chunks = [small[i:i + batch] for i in range(0, len(small), batch)]
    tuple_chunks = [small_tuples[i:i + batch] for i in range(0, len(small), batch)]
    point_chunks = [points[i:i + batch] for i in range(0, len(points), batch)]
    work = {
        "range_many": (lambda c: tree.range_many(c), small_chunks, len(small)),
        "query": (lambda c: tree.query(c), small_chunks, len(small)),
        "knn_many": (lambda c: tree.knn_many(c, 20), point_chunks, len(points)),
        "intersection": (lambda c: [tree.intersection(w) for w in c], tuple_chunks, len(small)),
    }
    out = {"threads": {}, "large": {}}
    for figure in FIGURES if not args.large_only else ():
        call, chunks, per_round = work[figure]
        for n in THREAD_COUNTS:
            pool = Pool(n, call, lambda: call(chunks[0]))
            # As the C++ runner: every thread's share is the same at every thread count.
            seconds = pool.run(chunks * (args.rounds * n))
            pool.close()
            out["threads"]["%s %d" % (figure, n)] = per_round * args.rounds * n / seconds

    # 1 % windows, one thread (not the opener: the same reader path as above).
    results = {}

    def large_runs():
        tree.range_many(large)
        batched, single = [], []
        for _ in range(5):
            t0 = time.perf_counter()
            tree.range_many(large)
            t1 = time.perf_counter()
            for w in large:
                tree.range(w)
            t2 = time.perf_counter()
            batched.append(t1 - t0)
            single.append(t2 - t1)
        # The best of five: on a shared machine the least disturbed run.
        results["range_many"] = min(batched) / len(large) * 1e6
        results["range"] = min(single) / len(large) * 1e6

    t = threading.Thread(target=large_runs)
    t.start()
    t.join()
    out["large"] = results
    tree.close()
    print(json.dumps(out))


def parse_cores(text):
    cores = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cores.update(range(int(lo), int(hi or lo) + 1))
    return cores


# The C++ runner's 1 % window figures: its warm mode times them as large_runs does the
# module's (one tree opened once, a pass to warm up, the best of the rounds); "window
# large cache 0" is one pass on a tree opened afresh, as bench/compare_peers.sh reports it.
CPP_LARGE = {"ids": "warm window sorted ids cache 0", "count": "warm window count cache 0",
             "cold": "window large cache 0"}


def runner_large(args):
    figures = {}
    for mode in (["warm", args.tree, "0", args.large, "5"],
                 ["queries", args.tree, "0", args.small, args.large, args.points, args.moving]):
        command = [args.runner] + mode
        if args.cores:
            command = ["taskset", "-c", args.cores] + command
        text = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        for line in text.splitlines():
            fields = line.split("\t")
            for key, name in CPP_LARGE.items():
                if fields[0] == "RESULT" and fields[1] == name:
                    figures[key] = float(fields[2])
    for key, name in CPP_LARGE.items():
        if key not in figures:
            raise SystemExit("the runner printed no '%s' line" % name)
    return figures


def runner_threads(args, n):
    command = [args.runner, "threads", args.tree, "0", args.small, str(n), str(args.rounds)]
    if args.cores:
        command = ["taskset", "-c", args.cores] + command
    text = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    for line in text.splitlines():
        fields = line.split("\t")
        if fields[0] == "RESULT" and fields[1] == "threads %d" % n:
            return 1e6 / float(fields[2])
    raise SystemExit("the runner printed no 'threads %d' line" % n)


def spread(values):
    return "%s (%s-%s)" % (fmt(statistics.median(values)), fmt(min(values)), fmt(max(values)))


def fmt(v):
    return "%.0f" % v if v >= 1000 else "%.1f" % v


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tree", required=True)
    parser.add_argument("--small", required=True)
    parser.add_argument("--large", required=True)
    parser.add_argument("--points", required=True)
    parser.add_argument("--moving", help="the runner's moving windows (compare_peers.sh's moving.txt)")
    parser.add_argument("--module", action="append", default=[])
    parser.add_argument("--runner")
    parser.add_argument("--cores", default="")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3, help="times each thread table run goes over the queries")
    parser.add_argument("--batch", type=int, default=500, help="queries per chunk")
    parser.add_argument("--large-only", action="store_true", help="only the 1 %% windows, not the thread table")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.runner and not args.moving:
        parser.error("--runner needs --moving")
    if args.child:
        return child(args)
    modules = args.module or [os.environ.get("PYTHONPATH", "")]
    got = {m: [] for m in modules}
    cpp, cpp_threads = [], []
    for rep in range(args.reps):
        for m in modules:
            env = dict(os.environ, PYTHONPATH=m)
            command = [sys.executable, os.path.abspath(__file__), "--child"] + [
                a for a in sys.argv[1:] if a != "--child"]
            text = subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout
            got[m].append(json.loads(text.splitlines()[-1]))
            print("round %d, %s done" % (rep + 1, m), file=sys.stderr)
        if args.runner:
            cpp.append(runner_large(args))
            if not args.large_only:
                cpp_threads.append({n: runner_threads(args, n) for n in THREAD_COUNTS})
    for m in modules:
        runs = got[m]
        print("\n%s" % m)
        if not args.large_only:
            print("queries per second, median of %d (range), speed-up over 1 thread" % len(runs))
            print("| threads | " + " | ".join(FIGURES) + " |")
            print("|---|" + "---|" * len(FIGURES))
        for n in THREAD_COUNTS if not args.large_only else ():
            cells = []
            for f in FIGURES:
                rates = [r["threads"]["%s %d" % (f, n)] for r in runs]
                ups = [r["threads"]["%s %d" % (f, n)] / r["threads"]["%s 1" % f] for r in runs]
                cells.append("%s, %.2fx" % (spread(rates), statistics.median(ups)))
            print("| %d | %s |" % (n, " | ".join(cells)))
        print("1 %% windows, µs per window: range_many %s, range %s" % (
            spread([r["large"]["range_many"] for r in runs]), spread([r["large"]["range"] for r in runs])))
        for key, what in (("ids", "C++ sorted ids"), ("count", "C++ count-only walk"),
                          ("cold", "C++ count-only walk, cold")) if cpp else ():
            ratios = [r["large"]["range_many"] / c[key] for r, c in zip(runs, cpp)]
            print("range_many / %s per round: %s; best / best: %.2f" % (
                what, ", ".join("%.2f" % x for x in ratios),
                min(r["large"]["range_many"] for r in runs) / min(c[key] for c in cpp)))
    if cpp:
        print()
    for key, name in CPP_LARGE.items() if cpp else ():
        print("C++ runner, %s, µs: %s" % (name, spread([c[key] for c in cpp])))
    if cpp_threads:
        print("C++ runner, one shared tree, 0.01 %% windows per second: %s" % ", ".join(
            "%d: %s, %.2fx" % (n, spread([r[n] for r in cpp_threads]),
                               statistics.median(r[n] / r[1] for r in cpp_threads)) for n in THREAD_COUNTS))


if __name__ == "__main__":
    main()
