#!/usr/bin/env python3
"""The partitioned index on a LocalCluster against one tree in one process.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py [--objects 10000000]
        [--partitions 32] [--workers 1,2,4,8] [--windows 100000] [--points 100000]
        [--join-objects 1000000] [--folder /tmp/quillon-dask-bench]

Uniform boxes (sides up to 1 in a 10000 x 10000 square), STR packing, 1024-byte blocks.
For each number of workers (one thread each) it times the build, a batch of windows
(side 10), a batch of 10-nearest queries and, when the trees can join, the join of the
index with a second one of --join-objects boxes; then the same on one tree in this
process. It prints a Markdown table: seconds, throughput, speed-up and efficiency
against one worker, and the ratio against one tree in one process.
"""
import argparse
import os
import shutil
import sys
import time

import numpy as np

import quillon
import quillon.dask as qd


def uniform_boxes(n, seed):
    rng = np.random.default_rng(seed)
    lows = rng.uniform(0, 10000, (n, 2)).astype(np.float32)
    highs = (lows + rng.uniform(0, 1, (n, 2))).astype(np.float32)
    boxes = np.empty((n, 4), np.float32)
    boxes[:, 0::2], boxes[:, 1::2] = lows, highs
    return np.arange(1, n + 1, dtype=np.int64), boxes


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objects", type=int, default=10_000_000)
    ap.add_argument("--partitions", type=int, default=32)
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--windows", type=int, default=100_000)
    ap.add_argument("--points", type=int, default=100_000)
    ap.add_argument("--join-objects", type=int, default=1_000_000)
    ap.add_argument("--folder", default="/tmp/quillon-dask-bench")
    ap.add_argument("--skip-one-tree", action="store_true")
    args = ap.parse_args()
    from distributed import Client, LocalCluster

    can_join = hasattr(quillon.Tree, "join") and hasattr(qd.PartitionedIndex, "join")
    shutil.rmtree(args.folder, ignore_errors=True)
    os.makedirs(args.folder)
    ids, boxes = uniform_boxes(args.objects, 1)
    join_ids, join_boxes = uniform_boxes(args.join_objects, 2)
    rng = np.random.default_rng(3)
    corners = rng.uniform(0, 10000, (args.windows, 2)).astype(np.float32)
    windows = np.empty((args.windows, 4), np.float32)
    windows[:, 0::2], windows[:, 1::2] = corners, corners + 10
    points = rng.uniform(0, 10000, (args.points, 2)).astype(np.float32)

    rows = []  # (what, workers, seconds, queries)
    if not args.skip_one_tree:
        one = os.path.join(args.folder, "one.tree")

        def build_one(path, i, b):
            with quillon.Tree.create(path, dim=2, sync=False, interleaved=False) as tree:
                tree.insert_many(i, b, pack="str")

        t, _ = timed(lambda: build_one(one, ids, boxes))
        rows.append(("build", 0, t, args.objects))
        tree = quillon.Tree.open(one, interleaved=False)
        t, (found, _) = timed(lambda: tree.range_many(windows))
        rows.append(("windows", 0, t, args.windows))
        print("one tree: %d ids over the windows" % sum(len(f) for f in found), file=sys.stderr)
        t, _ = timed(lambda: tree.knn_many(points, 10))
        rows.append(("10-NN", 0, t, args.points))
        if can_join:
            other = os.path.join(args.folder, "other.tree")
            build_one(other, join_ids, join_boxes)
            t, _ = timed(lambda: tree.join(quillon.Tree.open(other, interleaved=False)))
            rows.append(("join", 0, t, args.objects))
        tree.close()
        print(rows, file=sys.stderr)

    for workers in [int(w) for w in args.workers.split(",")]:
        with LocalCluster(n_workers=workers, threads_per_worker=1, host="127.0.0.1",
                          dashboard_address="127.0.0.1:0", silence_logs=50) as cluster, Client(cluster) as client:
            folder = os.path.join(args.folder, "parts-%d" % workers)
            t, index = timed(lambda: qd.PartitionedIndex.build((ids, boxes), folder, partitions=args.partitions,
                                                               client=client, interleaved=False))
            rows.append(("build", workers, t, args.objects))
            t, (found, _) = timed(lambda: index.range_many(windows))
            rows.append(("windows", workers, t, args.windows))
            print("%d workers: %d ids over the windows" % (workers, sum(len(f) for f in found)), file=sys.stderr)
            t, _ = timed(lambda: index.knn_many(points, 10))
            rows.append(("10-NN", workers, t, args.points))
            if can_join:
                small = qd.PartitionedIndex.build((join_ids, join_boxes), folder + "-join",
                                                  partitions=max(1, args.partitions // 4), client=client,
                                                  interleaved=False)
                t, _ = timed(lambda: index.join(small))
                rows.append(("join", workers, t, args.objects))
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(folder + "-join", ignore_errors=True)
        print(rows[-4:], file=sys.stderr)

    print("| operation | workers | seconds | per second | speed-up vs 1 worker | efficiency | vs one tree |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    base = {(what, w): t for what, w, t, _ in rows}
    for what, w, t, count in rows:
        one_worker = base.get((what, 1))
        one_tree = base.get((what, 0))
        speedup = "%.2f" % (one_worker / t) if one_worker and w else ""
        efficiency = "%.0f %%" % (100 * one_worker / t / w) if one_worker and w else ""
        versus = "%.2f" % (one_tree / t) if one_tree and w else ""
        print("| %s | %s | %.2f | %.0f | %s | %s | %s |" % (what, w or "one tree, one process", t, count / t,
                                                           speedup, efficiency, versus))


if __name__ == "__main__":
    main()
