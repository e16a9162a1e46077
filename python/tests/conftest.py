"""Shared helpers of the module's tests: random boxes, data files, brute-force answers
and the program quillon for comparisons.

QUILLON_PROGRAM names the program (CTest sets it); without it the Release build in
build/ of the source tree is used. PYTHONPATH must reach the built module.
"""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import quillon

SOURCE_DIR = Path(__file__).resolve().parents[2]
PROGRAM = os.environ.get("QUILLON_PROGRAM") or str(SOURCE_DIR / "build" / "quillon")


def random_boxes(seed, n, d, space=1000.0, max_side=30.0):
    """n boxes of dimension d as an n x 2d float32 array (low0, high0, ...)."""
    rng = np.random.default_rng(seed)
    lows = rng.uniform(0.0, space, (n, d)).astype(np.float32)
    highs = (lows + rng.uniform(0.0, max_side, (n, d))).astype(np.float32)
    return interleave(lows, highs)


def interleave(lows, highs):
    boxes = np.empty((lows.shape[0], 2 * lows.shape[1]), dtype=np.float32)
    boxes[:, 0::2] = lows
    boxes[:, 1::2] = highs
    return boxes


def write_records(path, ids, values):
    """A text file of records "id v0 v1 ...", every float32 written so it reads back exactly."""
    with open(path, "w") as f:
        for i, row in zip(ids, values):
            f.write("%d %s\n" % (i, " ".join("%.9g" % v for v in row)))
    return path


def brute_range(boxes, window):
    """Ascending row indices of the boxes that meet the window (closed intervals)."""
    lows, highs = boxes[:, 0::2], boxes[:, 1::2]
    meets = np.all((lows <= window[1::2]) & (highs >= window[0::2]), axis=1)
    return np.flatnonzero(meets)


def brute_distances(boxes, point):
    """Squared minimum distance from the point to every box, in double precision."""
    lows, highs = boxes[:, 0::2].astype(np.float64), boxes[:, 1::2].astype(np.float64)
    p = np.asarray(point, dtype=np.float64)
    gap = np.maximum(np.maximum(lows - p, p - highs), 0.0)
    return np.sum(gap * gap, axis=1)


def assert_knn_matches(ids, distances, all_ids, boxes, point, k):
    """The k nearest by brute force: the same distances in the same order, each id's own
    distance, and no object left out that is nearer than the k-th."""
    exact = brute_distances(boxes, point)
    expected = np.sort(exact)[:k]
    assert len(ids) == len(expected)
    np.testing.assert_allclose(distances, expected, rtol=1e-5, atol=1e-3)
    by_id = dict(zip(all_ids.tolist(), exact.tolist()))
    np.testing.assert_allclose([by_id[i] for i in ids], distances, rtol=1e-5, atol=1e-3)
    assert len(set(ids.tolist())) == len(ids)
    if len(ids) and len(ids) < len(all_ids):
        left_out = np.setdiff1d(all_ids, ids)
        assert min(by_id[i] for i in left_out) >= distances[-1] * (1 - 1e-5) - 1e-3


def run_program(*args):
    """Runs the program; its tab-separated result rows as a list of dicts."""
    done = subprocess.run([PROGRAM, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    header = lines[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in lines[1:]]


def program_ids(text):
    return [int(i) for i in text.split(",")] if text else []


@pytest.fixture
def make_tree(tmp_path):
    """make_tree(boxes, dim, block_length=..., ids=None) -> an open writable tree holding them."""
    trees = []

    def make(boxes, dim, block_length=256, cache_blocks=250, ids=None, name="t.tree"):
        tree = quillon.Tree.create(tmp_path / name, dim, block_length=block_length, cache_blocks=cache_blocks, interleaved=False)
        trees.append(tree)
        if ids is None:
            ids = np.arange(1, len(boxes) + 1)
        tree.insert_many(ids, boxes)
        return tree

    yield make
    for tree in trees:
        tree.close()
