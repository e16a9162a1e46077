#!/usr/bin/env python3
"""Batches from NumPy: a million boxes packed in well under a second, then windows and
nearest neighbours for whole arrays of queries in one call each, with the I/O of every
query. Any real dtype and layout goes in (here float64 columns of a larger array).

    PYTHONPATH=build/python python3 examples/python/numpy_batches.py [--objects N]
"""
import argparse
import time

import numpy as np

import quillon

parser = argparse.ArgumentParser()
parser.add_argument("--objects", type=int, default=1000000)
args = parser.parse_args()

rng = np.random.default_rng(1)
mins = rng.uniform(0, 10000, (args.objects, 2))
boxes = np.hstack([mins, mins + rng.uniform(0, 10, (args.objects, 2))])  # minx, miny, maxx, maxy
ids = np.arange(args.objects)

with quillon.Tree.memory(2, cache_blocks=0) as tree:  # no cache: every node read is I/O
    start = time.perf_counter()
    tree.insert_many(ids, boxes, pack="str")  # bulk load (Sort-Tile-Recursive)
    print("packed %d boxes in %.2f s; bounds %s" % (len(tree), time.perf_counter() - start, tree.bounds))

    table = rng.uniform(0, 9900, (1000, 6))
    windows = table[:, [0, 1, 0, 1]] + [0, 0, 100, 100]  # a copy; table[:, ::2] views work as well
    pairs, io = tree.query(windows, with_io=True)
    counts = np.bincount(pairs[0], minlength=len(windows))
    print("1000 windows: %.1f ids and %.1f node reads per window" % (counts.mean(), io.mean()))

    points = table[:, 2:4]  # a strided view of float64 columns
    pairs, distances = tree.query_nearest(points, k=10, return_distance=True)
    print("1000 x 10-NN: mean distance to the 10th %.2f" % distances.reshape(-1, 10)[:, -1].mean())
    ids, d2, io = tree.knn_many(points, 10)  # the experiment form: squared distances, I/O per query
    print("knn_many agrees: %s; %.1f node reads per query" % (np.array_equal(ids.ravel(), pairs[1]), io.mean()))
