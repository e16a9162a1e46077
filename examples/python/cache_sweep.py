#!/usr/bin/env python3
"""How much does a page cache save? Builds a tree of clustered rectangles, then runs the
same window queries and 10-nearest queries behind caches of 0 .. 1000 blocks and shows
the average I/O per query: a plot (io_vs_cache.png) when matplotlib is installed, always
a CSV (io_vs_cache.csv).

    PYTHONPATH=build/python python3 examples/python/cache_sweep.py [--objects N] [--out DIR]
"""
import argparse
import csv
import os
import tempfile

import numpy as np

import quillon

CACHES = [0, 10, 50, 250, 1000]


def clustered_boxes(rng, n, clusters=50, space=10000.0, sigma=250.0):
    """n 2-d rectangles (x0, x1, y0, y1) around random cluster centres."""
    centres = rng.uniform(0, space, (clusters, 2))
    lows = centres[rng.integers(0, clusters, n)] + rng.normal(0, sigma, (n, 2))
    lows = np.clip(lows, 0, space)
    highs = lows + rng.uniform(1, 10, (n, 2))
    return np.column_stack([lows[:, 0], highs[:, 0], lows[:, 1], highs[:, 1]]).astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--objects", type=int, default=100000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--out", default=".", help="folder for the tree, the CSV and the plot")
    parser.add_argument("--no-plot", action="store_true", help="write the CSV only")
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    boxes = clustered_boxes(rng, args.objects)
    os.makedirs(args.out, exist_ok=True)
    tree_path = os.path.join(tempfile.mkdtemp(dir=args.out), "clustered.tree")
    with quillon.Tree.create(tree_path, dim=2, interleaved=False) as tree:
        tree.insert_many(np.arange(1, args.objects + 1), boxes)
        print("built", tree, "height", tree.stats()["height"])

    # Queries where the data is: windows of up to 200 x 200 and points near stored boxes.
    starts = boxes[rng.integers(0, args.objects, args.queries)][:, [0, 2]]
    windows = np.column_stack([starts[:, 0], starts[:, 0] + rng.uniform(0, 200, args.queries),
                               starts[:, 1], starts[:, 1] + rng.uniform(0, 200, args.queries)])
    points = starts + rng.normal(0, 50, starts.shape)

    rows = []
    with quillon.Tree.open(tree_path, interleaved=False) as tree:
        for cache in CACHES:
            tree.cache_blocks = cache  # a new size starts empty, so each workload starts cold
            _, range_io = tree.range_many(windows)
            tree.cache_blocks = cache
            _, _, knn_io = tree.knn_many(points, 10)
            rows.append((cache, range_io.mean(), knn_io.mean()))
            print("cache %5d blocks: %6.2f I/O per window query, %6.2f per 10-nearest query" % rows[-1])
    os.remove(tree_path)
    os.rmdir(os.path.dirname(tree_path))

    csv_path = os.path.join(args.out, "io_vs_cache.csv")
    with open(csv_path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["cache_blocks", "range_io_per_query", "knn_io_per_query"])
        out.writerows((c, "%.4f" % r, "%.4f" % k) for c, r, k in rows)
    print("wrote", csv_path)

    try:
        if args.no_plot:
            raise ImportError
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    caches = [max(c, 1) for c, _, _ in rows]  # a log axis has no 0: the no-cache point sits at 1
    plt.figure(figsize=(6, 4))
    plt.plot(caches, [r for _, r, _ in rows], "o-", label="window query")
    plt.plot(caches, [k for _, _, k in rows], "s-", label="10-nearest query")
    plt.xscale("log")
    plt.xlabel("page cache (blocks; 1 = none)")
    plt.ylabel("I/O per query (block reads missed)")
    plt.title("%d clustered rectangles, 1024-byte blocks" % args.objects)
    plt.legend()
    plt.grid(True, alpha=0.3)
    png_path = os.path.join(args.out, "io_vs_cache.png")
    plt.savefig(png_path, dpi=100, bbox_inches="tight")
    print("wrote", png_path)


if __name__ == "__main__":
    main()
