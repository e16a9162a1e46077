#!/usr/bin/env python3
"""Quillon against the peers GIS users know, on the same boxes in one run: python3-rtree
(libspatialindex, in memory) and shapely's STRtree. A million 2-d boxes (float32
values, so that every library sees the same boxes), bulk-loaded; then 10,000 windows
one call at a time and batched, and 10,000 10-nearest queries. Quillon runs as
Tree.memory with a cache that holds the whole tree (the peers keep everything in
memory too). Prints the best of --runs runs of each and checks that the answers agree:
the same ids for every window, the same 10-NN distances (ids as sets where distances
tie).

    PYTHONPATH=build/python python3 bench/python_peers.py [--objects N] [--queries Q] [--runs R]
"""
import argparse
import time
import warnings

import numpy as np

import quillon


def best_of(runs, work):
    best, result = None, None
    for _ in range(runs):
        start = time.perf_counter()
        result = work()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def data(n, queries, seed=1):
    rng = np.random.default_rng(seed)
    space = 10000.0
    mins = rng.uniform(0, space, (n, 2)).astype(np.float32)
    boxes = np.hstack([mins, (mins + rng.uniform(0, 10, (n, 2))).astype(np.float32)])
    wmins = rng.uniform(0, space - 100, (queries, 2)).astype(np.float32)
    windows = np.hstack([wmins, (wmins + 100).astype(np.float32)])
    points = rng.uniform(0, space, (queries, 2)).astype(np.float32)
    return boxes, windows, points


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--objects", type=int, default=1000000)
    parser.add_argument("--queries", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--k", type=int, default=10)
    args = parser.parse_args()
    boxes, windows, points = data(args.objects, args.queries)
    ids = np.arange(args.objects)
    b64 = boxes.astype(np.float64)
    rows = []  # (task, library, seconds)

    def quillon_load():
        tree = quillon.Tree.memory(2, cache_blocks=200000)
        tree.insert_many(ids, boxes, pack="str")
        return tree
    t, tree = best_of(args.runs, quillon_load)
    rows.append(("bulk load", "quillon (STR pack)", t))
    def quillon_insert():
        with quillon.Tree.memory(2, cache_blocks=200000) as other:
            other.insert_many(ids, boxes)
    t, _ = best_of(1, quillon_insert)
    rows.append(("load by insertion", "quillon (R* insertion, 1 run)", t))

    t, q_windows = best_of(args.runs, lambda: [tree.intersection(w) for w in windows])
    rows.append(("windows, one call each", "quillon", t))
    t, q_pairs = best_of(args.runs, lambda: tree.query(windows))
    rows.append(("windows, batched", "quillon", t))
    t, q_knn = best_of(args.runs, lambda: [tree.nearest(p, args.k, return_distance=True) for p in points])
    rows.append(("10-NN, one call each", "quillon", t))
    t, q_knn_many = best_of(args.runs, lambda: tree.query_nearest(points, args.k))
    rows.append(("10-NN, batched", "quillon", t))

    from rtree import index as rtree_index
    def rtree_load():
        return rtree_index.Index(((i, tuple(b), None) for i, b in enumerate(b64.tolist())), interleaved=True)
    t, rt = best_of(args.runs, rtree_load)
    rows.append(("bulk load", "rtree (stream)", t))
    w64 = windows.astype(np.float64).tolist()
    p64 = points.astype(np.float64).tolist()
    t, r_windows = best_of(args.runs, lambda: [list(rt.intersection(w)) for w in w64])
    rows.append(("windows, one call each", "rtree", t))
    t, r_knn = best_of(args.runs, lambda: [list(rt.nearest(p + p, args.k)) for p in p64])
    rows.append(("10-NN, one call each", "rtree", t))

    warnings.filterwarnings("ignore", message="STRtree will be changed")
    from shapely.geometry import box as shapely_box, Point
    geoms = [shapely_box(*b) for b in b64.tolist()]
    t, st = best_of(args.runs, lambda: __import__("shapely.strtree").strtree.STRtree(geoms))
    rows.append(("bulk load", "shapely STRtree", t))
    wgeoms = [shapely_box(*w) for w in w64]
    t, s_windows = best_of(args.runs, lambda: [st.query_items(g) for g in wgeoms])
    rows.append(("windows, one call each", "shapely STRtree", t))
    pgeoms = [Point(*p) for p in p64]
    t, s_near = best_of(args.runs, lambda: [st.nearest_item(g) for g in pgeoms])
    rows.append(("1-NN, one call each", "shapely STRtree (nearest_item)", t))

    # The answers agree.
    for q, r, s in zip(q_windows, r_windows, s_windows):
        assert set(q.tolist()) == set(r) == set(int(i) for i in s)
    starts = np.searchsorted(q_pairs[0], np.arange(len(windows) + 1))
    for i, q in enumerate(q_windows):
        assert np.array_equal(q_pairs[1][starts[i]:starts[i + 1]], q)
    lows, highs = b64[:, :2], b64[:, 2:]
    for p, (qi, qd), ri in zip(points.astype(np.float64), q_knn, r_knn):
        def dist(i):
            gap = np.maximum(np.maximum(lows[i] - p, p - highs[i]), 0)
            return float(np.sqrt(np.sum(gap * gap)))
        rd = sorted(dist(i) for i in ri)[:args.k]
        np.testing.assert_allclose(qd, rd, rtol=1e-5, atol=1e-3)
    assert np.array_equal(q_knn_many[1].reshape(-1, args.k), np.array([qi for qi, _ in q_knn]))

    print("%d boxes, %d queries, best of %d runs" % (args.objects, args.queries, args.runs))
    print("%-24s %-32s %10s" % ("task", "library", "seconds"))
    for task, lib, t in rows:
        print("%-24s %-32s %10.3f" % (task, lib, t))
    print("answers agree: every window's ids equal rtree's and STRtree's; 10-NN distances equal rtree's")


if __name__ == "__main__":
    main()
