#!/usr/bin/env python3
"""The partitioned index on a LocalCluster against one tree in one process: the whole
table of bench/README.md in one command.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py [--objects 10000000]
        [--partitions 32] [--workers 1,2,4,8] [--other-partitions 16,64] [--other-at 4]
        [--repeat 5] [--no-pin] [--windows 100000] [--points 100000] [--wide-windows 10000]
        [--stream 16] [--in-flight 4]
        [--join-objects 1000000] [--folder /tmp/quillon-dask-bench]

Uniform boxes (sides up to 1 in a 10000 x 10000 square), STR packing, 1024-byte blocks.
For each number of workers (one thread each) it times the build of the index of
--partitions partitions, a batch of windows (side 10) as lists (range_many) and as
pairs (query); a batch of --wide-windows windows of side 100 (about 1,000 ids each, so
that the searches rather than a batch's fixed costs decide); a stream of --stream
batches of --windows windows, --in-flight at a time, each from a thread of this process
(the throughput of a steady stream, where a batch's round trip and the client's share
overlap the workers' searches; the one tree answers them one after another); a batch of 10-nearest queries and
the join with a second index of --join-objects boxes (--partitions / 4 partitions);
then the same with each of --other-partitions at --other-at workers. Every figure is
the median of --repeat runs (the builds: of two, after one unmeasured, as the one
tree's is after the build of its file), and each run of the index alternates
with a run of one tree over all the objects in this process, so that both see the same
load; "vs one tree" divides the medians taken side by side. Unless --no-pin, the
workers run on cores 0 .. W-1 and this process (the client, the scheduler and the one
tree) on the next two, so that they do not take each other's cores.

It checks that every answer of the index equals the one tree's, and prints a Markdown
table: seconds, throughput, speed-up and efficiency against one worker, and the ratio
against one tree in one process, then the load average.
"""
import argparse
import os
import shutil
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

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


def seconds(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def side_by_side(one, index, runs):
    """Medians of runs of one() and index(), alternating; the last answers of each."""
    times_one, times_index = [], []
    for _ in range(runs):
        t, answer_one = seconds(one)
        times_one.append(t)
        t, answer_index = seconds(index)
        times_index.append(t)
    return statistics.median(times_one), statistics.median(times_index), answer_one, answer_index


def build_one(path, ids, boxes):
    if os.path.exists(path):
        os.unlink(path)
    with quillon.Tree.create(path, dim=2, sync=False, interleaved=False) as tree:
        tree.insert_many(ids, boxes, pack="str")


# The cores this process may use when it starts. After a cluster it is pinned to two of
# them, and the next cluster's workers, which inherit its affinity, would share those two.
ALL_CORES = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []


def pin(client, workers, pinned):
    """Workers on cores 0 .. W-1, this process on the next two (where the machine has them)."""
    if not pinned or not ALL_CORES:
        return
    cores = ALL_CORES
    if len(cores) < workers + 1:
        return
    for core, address in zip(cores, sorted(client.scheduler_info()["workers"])):
        client.run(_pin_threads, {core}, workers=[address])
    _pin_threads(set(cores[workers : workers + 2]))


def _pin_threads(cores):
    """Every thread of this process on cores: a worker runs its tasks in threads of its
    own, which the thread that takes client.run does not pin for them."""
    for thread in _threads():
        try:
            os.sched_setaffinity(thread, cores)
        except OSError:
            pass


def _threads():
    try:
        return [int(t) for t in os.listdir("/proc/self/task")]
    except OSError:
        return [0]


def same_answers(what, one, index):
    if what in ("windows", "windows, side 100"):
        assert all(np.array_equal(a, b) for a, b in zip(one[0], index[0])), "windows differ"
    elif what.startswith("windows, stream"):
        for (ids_one, _), (ids_index, _) in zip(one, index):
            assert all(np.array_equal(a, b) for a, b in zip(ids_one, ids_index)), "windows differ"
    elif what == "windows, pairs":
        assert np.array_equal(one, index), "window pairs differ"
    elif what == "10-NN":
        assert np.array_equal(one[1], index[1]), "10-NN distances differ"
    elif what == "join":
        order = np.lexsort((one[1], one[0]))
        assert np.array_equal(one[0][order], index[0]) and np.array_equal(one[1][order], index[1]), "joins differ"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objects", type=int, default=10_000_000)
    ap.add_argument("--partitions", type=int, default=32)
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--other-partitions", default="16,64")
    ap.add_argument("--other-at", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--no-pin", action="store_true")
    ap.add_argument("--windows", type=int, default=100_000)
    ap.add_argument("--points", type=int, default=100_000)
    ap.add_argument("--wide-windows", type=int, default=10_000)
    ap.add_argument("--stream", type=int, default=16)
    ap.add_argument("--in-flight", type=int, default=4)
    ap.add_argument("--join-objects", type=int, default=1_000_000)
    ap.add_argument("--folder", default="/tmp/quillon-dask-bench")
    args = ap.parse_args()
    from distributed import Client, LocalCluster

    started = time.perf_counter()
    shutil.rmtree(args.folder, ignore_errors=True)
    os.makedirs(args.folder)
    ids, boxes = uniform_boxes(args.objects, 1)
    join_ids, join_boxes = uniform_boxes(args.join_objects, 2)
    rng = np.random.default_rng(3)
    corners = rng.uniform(0, 10000, (args.windows, 2)).astype(np.float32)
    windows = np.empty((args.windows, 4), np.float32)
    windows[:, 0::2], windows[:, 1::2] = corners, corners + 10
    points = rng.uniform(0, 10000, (args.points, 2)).astype(np.float32)
    wide = np.empty((args.wide_windows, 4), np.float32)
    wide[:, 0::2] = rng.uniform(0, 10000, (args.wide_windows, 2)).astype(np.float32)
    wide[:, 1::2] = wide[:, 0::2] + 100
    batches = [windows]
    for _ in range(args.stream - 1):
        batch = np.empty_like(windows)
        batch[:, 0::2] = rng.uniform(0, 10000, (args.windows, 2)).astype(np.float32)
        batch[:, 1::2] = batch[:, 0::2] + 10
        batches.append(batch)
    flight = ThreadPoolExecutor(max(1, args.in_flight))
    stream_row = "windows, stream of %d batches, %d in flight" % (args.stream, args.in_flight)

    one_path = os.path.join(args.folder, "one.tree")
    other_path = os.path.join(args.folder, "other.tree")
    build_one(one_path, ids, boxes)
    build_one(other_path, join_ids, join_boxes)
    one = quillon.Tree.open(one_path, interleaved=False)
    one_other = quillon.Tree.open(other_path, interleaved=False)

    runs = [(w, args.partitions) for w in (int(w) for w in args.workers.split(","))]
    runs += [(args.other_at, int(p)) for p in args.other_partitions.split(",") if p and int(p) != args.partitions]
    rows = []  # (operation, workers, partitions, seconds of the index, seconds of one tree, count)
    loads = []
    for workers, partitions in runs:
        with LocalCluster(n_workers=workers, threads_per_worker=1, host="127.0.0.1",
                          dashboard_address="127.0.0.1:0", silence_logs=50) as cluster, Client(cluster) as client:
            pin(client, workers, not args.no_pin)
            folder = os.path.join(args.folder, "parts-%d-%d" % (workers, partitions))

            def build_index():
                shutil.rmtree(folder, ignore_errors=True)
                return qd.PartitionedIndex.build((ids, boxes), folder, partitions=partitions, client=client,
                                                 interleaved=False)

            # A first build unmeasured: the new workers import and warm up, as the one tree
            # did in building one.tree before.
            build_index()
            t_one, t_index, _, index = side_by_side(lambda: build_one(one_path, ids, boxes), build_index,
                                                    min(2, args.repeat))
            rows.append(("build", workers, partitions, t_index, t_one, args.objects))
            small_folder = folder + "-join"
            shutil.rmtree(small_folder, ignore_errors=True)
            small = qd.PartitionedIndex.build((join_ids, join_boxes), small_folder,
                                              partitions=max(1, partitions // 4), client=client, interleaved=False)
            for what, on_one, on_index, count in (
                ("windows", lambda: one.range_many(windows), lambda: index.range_many(windows), args.windows),
                ("windows, pairs", lambda: one.query(windows), lambda: index.query(windows), args.windows),
                ("windows, side 100", lambda: one.range_many(wide), lambda: index.range_many(wide), args.wide_windows),
                (stream_row, lambda: [one.range_many(b) for b in batches],
                 lambda: list(flight.map(index.range_many, batches)), args.stream * args.windows),
                ("10-NN", lambda: one.knn_many(points, 10), lambda: index.knn_many(points, 10), args.points),
                ("join", lambda: one.join(one_other), lambda: index.join(small), args.objects),
            ):
                on_index()  # the workers import and warm up first
                t_one, t_index, answer_one, answer_index = side_by_side(on_one, on_index, args.repeat)
                same_answers(what, answer_one, answer_index)
                rows.append((what, workers, partitions, t_index, t_one, count))
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(small_folder, ignore_errors=True)
        if ALL_CORES:
            _pin_threads(set(ALL_CORES))  # free again, for the next cluster's workers
        loads.append(os.getloadavg()[0])
        print("%d workers, %d partitions: done, load average %.1f" % (workers, partitions, loads[-1]),
              file=sys.stderr, flush=True)

    print("| operation | partitions | workers | seconds | per second | speed-up vs 1 worker | efficiency "
          "| one tree, seconds | vs one tree |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    base = {(what, w, p): t for what, w, p, t, _, _ in rows}
    for what in ("build", "windows", "windows, pairs", "windows, side 100", stream_row, "10-NN", "join"):
        for op, w, p, t, t_one, count in rows:
            if op != what:
                continue
            one_worker = base.get((what, 1, p))
            speedup = "%.2f" % (one_worker / t) if one_worker else ""
            efficiency = "%.0f %%" % (100 * one_worker / t / w) if one_worker else ""
            print("| %s | %d | %d | %.3f | %.0f | %s | %s | %.3f | %.2f |" % (
                what, p, w, t, count / t, speedup, efficiency, t_one, t_one / t))
    flight.shutdown()
    print("\nload average (1 minute) after each cluster: %s; %d runs each (builds: %d); %s; %.0f s in all" % (
        ", ".join("%.1f" % v for v in loads), args.repeat, min(2, args.repeat),
        "not pinned" if args.no_pin else "workers and this process pinned to their own cores",
        time.perf_counter() - started))


if __name__ == "__main__":
    main()
