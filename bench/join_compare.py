#!/usr/bin/python3
"""The spatial join against its peers, on the same uniform boxes, one thread.

    bench/join_compare.py [--quillon build/quillon] [--dir /tmp/quillon-join-bench]
                          [--big 1000000] [--small 100000] [--reps 3]

Data: two sets of BIG uniform 2-d boxes (A, B) and one of SMALL (C), made by
`quillon generate data` (space 0..10000, sides 1..10), every coordinate a float32.
Joined: A x B and A x C. For each pair of sets and each contender, the whole process
(started, reading its stored index or data, joining, exiting; the median of REPS runs)
and, where the contender can say, the join alone, each also per pair found:

- quillon join A B --count: the synchronized traversal over two packed (STR) trees,
  with 0 and 250 cache blocks per tree;
- quillon range A B.txt: this program's index nested loop, one window query on A per
  object of the smaller set (its text file), with the same caches;
- shapely: STRtree over A's boxes, STRtree.query(boxes of B) in bulk (the envelope
  test: for boxes it is the answer); Shapely 1.8, Debian's, has no bulk form, so there
  it is query_items() once per box of B. Its whole process builds the tree, as shapely
  keeps none on disk;
- SQLite: the R*Tree of A as the inner table of a nested loop over a plain table of B
  (SELECT count(*) FROM b CROSS JOIN a_rt WHERE the four box conditions).

Every contender must report the same number of pairs, or the run stops. Prints a
Markdown table; node reads (io) for the two Quillon joins.
"""

import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import time

import numpy as np


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def whole(cmd, reps, **kw):
    """Median wall seconds of the whole process, and the last run's output."""
    times, out = [], None
    for _ in range(reps):
        t = time.perf_counter()
        out = run(cmd, **kw)
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def load_boxes(path):
    """A data-set file as (ids, n x 4 float32 in low0, high0, low1, high1 order)."""
    with open(path) as f:
        values = np.array(f.read().split(), dtype=np.float64).reshape(-1, 5)
    return values[:, 0].astype(np.int64), values[:, 1:].astype(np.float32)


SHAPELY = r"""
import sys, time, numpy as np
from shapely.geometry import box
from shapely.strtree import STRtree
inner = np.load(sys.argv[1]).astype(np.float64)
outer = np.load(sys.argv[2]).astype(np.float64)
t1 = time.perf_counter()
tree = STRtree([box(r[0], r[2], r[1], r[3]) for r in inner])
geoms = [box(r[0], r[2], r[1], r[3]) for r in outer]
t2 = time.perf_counter()
if hasattr(tree, "query_items"):
    # Shapely 1.8 answers one geometry per call: the bulk query is a loop over them.
    pairs = sum(len(tree.query_items(g)) for g in geoms)
else:
    pairs = tree.query(geoms).shape[1]
t3 = time.perf_counter()
print(pairs, t2 - t1, t3 - t2)
"""

SQLITE_QUERY = ("SELECT count(*) FROM b CROSS JOIN a_rt WHERE a_rt.minx <= b.maxx AND a_rt.maxx >= b.minx "
                "AND a_rt.miny <= b.maxy AND a_rt.maxy >= b.miny")

SQLITE = r"""
import sqlite3, sys, time
t = time.perf_counter()
con = sqlite3.connect(sys.argv[1])
n = con.execute(sys.argv[2]).fetchone()[0]
print(n, time.perf_counter() - t)
"""


def make_sqlite(path, inner, outer):
    if os.path.exists(path):
        return
    con = sqlite3.connect(path + ".part")
    con.execute("CREATE VIRTUAL TABLE a_rt USING rtree(id, minx, maxx, miny, maxy)")
    con.execute("CREATE TABLE b(id INTEGER PRIMARY KEY, minx REAL, maxx REAL, miny REAL, maxy REAL)")
    con.executemany("INSERT INTO a_rt VALUES (?, ?, ?, ?, ?)",
                    ((int(i),) + tuple(float(x) for x in row) for i, row in zip(*inner)))
    con.executemany("INSERT INTO b VALUES (?, ?, ?, ?, ?)",
                    ((int(i),) + tuple(float(x) for x in row) for i, row in zip(*outer)))
    con.commit()
    con.close()
    os.rename(path + ".part", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quillon", default="build/quillon")
    ap.add_argument("--dir", default="/tmp/quillon-join-bench")
    ap.add_argument("--big", type=int, default=1000000)
    ap.add_argument("--small", type=int, default=100000)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    q = os.path.abspath(args.quillon)
    os.makedirs(args.dir, exist_ok=True)
    os.chdir(args.dir)

    sets = {"A": (args.big, 1), "B": (args.big, 2), "C": (args.small, 3)}
    for name, (n, seed) in sets.items():
        if not os.path.exists(name + ".txt"):
            run([q, "generate", "data", "--dist", "uniform", "--count", str(n), "--seed", str(seed), "-o", name + ".txt"])
        if not os.path.exists(name + ".rt"):
            run([q, "build", name + ".txt", name + ".rt", "--pack", "str"])
        if not os.path.exists(name + ".npy"):
            np.save(name + ".npy", load_boxes(name + ".txt")[1])

    rows = []
    for inner, outer in (("A", "B"), ("A", "C")):
        label = "%s x %s (%d x %d)" % (inner, outer, sets[inner][0], sets[outer][0])
        results = []
        counts = set()
        for cache in (0, 250):
            cmd = [q, "join", inner + ".rt", outer + ".rt", "--count", "--verbose",
                   "--cache", str(cache), "--cache-b", str(cache)]
            secs, out = whole(cmd, args.reps)
            line = out.stdout.splitlines()[1].split("\t")
            pairs, io = int(line[0]), int(line[1]) + int(line[2])
            counts.add(pairs)
            results.append(("quillon join, cache %d" % cache, secs, float(line[3]), pairs, io))
        for cache in (0, 250):
            cmd = [q, "range", inner + ".rt", outer + ".txt", "--cache", str(cache), "--stats", "stats.json"]
            secs, out = whole(cmd, args.reps)
            pairs = sum(int(r.split("\t")[1]) for r in out.stdout.splitlines()[1:])
            with open("stats.json") as f:
                io = json.load(f)["io"]
            counts.add(pairs)
            results.append(("quillon range (index nested loop), cache %d" % cache, secs, None, pairs, io))
        secs, out = whole([sys.executable, "-c", SHAPELY, inner + ".npy", outer + ".npy"], args.reps)
        n, build, query = out.stdout.split()
        counts.add(int(n))
        results.append(("shapely STRtree.query bulk (build %.2f s)" % float(build), secs, float(query), int(n), None))
        db = inner + outer + ".sqlite"
        make_sqlite(db, load_boxes(inner + ".txt"), load_boxes(outer + ".txt"))
        secs, out = whole([sys.executable, "-c", SQLITE, db, SQLITE_QUERY], args.reps)
        n, query = out.stdout.split()
        counts.add(int(n))
        results.append(("SQLite R*Tree nested loop", secs, float(query), int(n), None))
        if len(counts) != 1:
            sys.exit("the contenders disagree on the pairs: %s" % sorted(counts))
        rows.append((label, results))

    print("| join | contender | whole process, s | join alone, s | µs per pair (whole; alone) | pairs | node reads |")
    print("|---|---|---|---|---|---|---|")
    for label, results in rows:
        for name, secs, alone, pairs, io in results:
            per = "%.3f" % (1e6 * secs / pairs)
            if alone is not None:
                per += "; %.3f" % (1e6 * alone / pairs)
            print("| %s | %s | %.3f | %s | %s | %d | %s |" % (label, name, secs, "%.3f" % alone if alone is not None else "–",
                                                         per, pairs, io if io is not None else "–"))
    print()
    print("ratios, whole process (quillon join, cache 0, over each):")
    for label, results in rows:
        base = results[0][1]
        print("  %s: " % label + ", ".join("%s %.3f" % (name.split(" (")[0], base / secs) for name, secs, *_ in results[1:]))


if __name__ == "__main__":
    main()
