"""The Rtree and STRtree idioms beside the experiment calls: the order boxes are
written in, plain arrays, bulk pairs, nearest to a box, the tree's cover, and a tree
in memory that answers as a stored one."""
import os
import subprocess
import sys

import numpy as np
import pytest

import quillon
from conftest import brute_range, random_boxes


def per_dimension_to_interleaved(boxes):
    d = boxes.shape[1] // 2
    return np.hstack([boxes[:, 0::2], boxes[:, 1::2]])


@pytest.fixture
def pair(tmp_path):
    """The same 3-d boxes in a tree read per dimension and one read interleaved."""
    boxes = random_boxes(seed=11, n=700, d=3)
    ids = np.arange(1, 701)
    plain = quillon.Tree.create(tmp_path / "plain.tree", 3, block_length=256, interleaved=False)
    mixed = quillon.Tree.create(tmp_path / "mixed.tree", 3, block_length=256)
    plain.insert_many(ids, boxes)
    mixed.insert_many(ids, per_dimension_to_interleaved(boxes))
    yield plain, mixed, boxes, ids
    plain.close()
    mixed.close()


def test_both_orders_store_the_same_tree_and_answer_alike(tmp_path, pair):
    plain, mixed, boxes, _ = pair
    window = np.array([100, 400, 200, 700, 0, 1000], np.float32)  # low0, high0, ...
    assert plain.range(window)[0].tolist() == mixed.range(per_dimension_to_interleaved(window[None])[0])[0].tolist()
    ids, _, found, _ = plain.knn([500, 500, 500], 5, boxes=True)
    ids2, _, found2, _ = mixed.knn([500, 500, 500], 5, boxes=True)
    assert ids.tolist() == ids2.tolist()
    assert np.array_equal(per_dimension_to_interleaved(found), found2)
    assert np.array_equal(per_dimension_to_interleaved(plain.bounds[None])[0], mixed.bounds)
    plain.close()
    mixed.close()
    assert (tmp_path / "plain.tree").read_bytes() == (tmp_path / "mixed.tree").read_bytes()


def test_insert_and_delete_take_a_box_in_the_tree_order():
    with quillon.Tree.memory(2) as tree:
        tree.insert(1, (0, 1, 2, 3))          # minx, miny, maxx, maxy
        tree.insert(2, [0, 1], [2, 3])        # lows, highs: the same box
        assert tree.intersection([2, 3, 5, 5]).tolist() == [1, 2]
        assert tree.intersection([0, 3.5, 5, 5]).tolist() == []
        assert tree.delete(1, (0, 1, 2, 3)) and not tree.delete(1, (0, 1, 2, 3))
        assert tree.bounds.tolist() == [0, 1, 2, 3]
        assert tree.delete(2, (0, 1, 2, 3)) and tree.bounds is None


def test_the_plain_calls_return_plain_arrays(pair):
    plain, _, boxes, ids = pair
    window = [100, 400, 200, 700, 0, 1000]
    found, io = plain.range(window)
    assert plain.intersection(window).tolist() == found.tolist() == (brute_range(boxes, np.float32(window)) + 1).tolist()
    assert plain.intersection(window).dtype == np.int64
    assert plain.intersection(window, with_io=True)[1] == plain.count(window, with_io=True)[1] == io
    assert plain.count(window) == len(found)


def test_query_gives_the_pairs_of_every_window(pair):
    plain, _, boxes, _ = pair
    windows = np.array([[100, 400, 200, 700, 0, 1000], [5000, 6000, 0, 1, 0, 1], [0, 1000, 0, 1000, 0, 1000]],
                       np.float32)
    pairs, io = plain.query(windows, with_io=True)
    assert pairs.shape[0] == 2 and pairs.dtype == np.int64
    for row, window in enumerate(windows):
        assert pairs[1][pairs[0] == row].tolist() == (brute_range(boxes, window) + 1).tolist()
        assert io[row] == plain.range(window)[1]
    assert plain.query(np.zeros((0, 6))).shape == (2, 0)


def test_nearest_to_a_point_is_knn_and_query_nearest_its_rows(pair):
    plain, _, _, ids = pair
    points = np.array([[500, 500, 500], [0, 0, 0], [999, 10, 500]], np.float32)
    for p in points:
        knn_ids, knn_distances, knn_io = plain.knn(p, 7)
        found, distances, io = plain.nearest(p, 7, return_distance=True, with_io=True)
        assert found.tolist() == knn_ids.tolist() and io == knn_io
        np.testing.assert_allclose(distances, np.sqrt(knn_distances), rtol=1e-6)
    pairs, distances = plain.query_nearest(points, 7, return_distance=True)
    assert pairs[0].tolist() == [0] * 7 + [1] * 7 + [2] * 7
    assert pairs[1].tolist() == plain.knn_many(points, 7)[0].ravel().tolist()
    # A k beyond the tree finds every object, at knn's I/O for that k.
    everything, io = plain.nearest(points[0], 10**6, with_io=True)
    assert sorted(everything.tolist()) == ids.tolist() and io == plain.knn(points[0], 10**6)[2]


def test_nearest_to_a_box_measures_between_boxes(pair):
    _, mixed, boxes, ids = pair
    lows, highs = boxes[:, 0::2].astype(np.float64), boxes[:, 1::2].astype(np.float64)
    for query in ([400, 400, 400, 460, 470, 480], [-50, -50, -50, -40, -40, -40], [0, 0, 0, 1000, 1000, 1000]):
        q = np.array(query, np.float64)
        gap = np.maximum(np.maximum(lows - q[3:], q[:3] - highs), 0)
        exact = np.sqrt(np.sum(gap * gap, axis=1))
        found, distances = mixed.nearest(query, 12, return_distance=True)
        np.testing.assert_allclose(distances, np.sort(exact)[:12], rtol=1e-5)
        np.testing.assert_allclose(exact[found - 1], distances, rtol=1e-5)
    # Every box the query meets is at 0.
    assert mixed.nearest([0, 0, 0, 1000, 1000, 1000], 700, return_distance=True)[1].max() == 0


def test_a_memory_tree_answers_as_a_stored_one(tmp_path):
    boxes = random_boxes(seed=12, n=3000, d=2)
    ids = np.arange(1, 3001)
    with quillon.Tree.create(tmp_path / "t.tree", 2, cache_blocks=10, interleaved=False) as stored, \
            quillon.Tree.memory(2, cache_blocks=10, interleaved=False) as memory:
        for tree in (stored, memory):
            tree.insert_many(ids, boxes)
            tree.reset_io()
        assert memory.path is None and "in memory" in repr(memory)
        windows = random_boxes(seed=13, n=50, d=2, max_side=100)
        assert [a.tolist() for a in stored.range_many(windows)[0]] == [a.tolist() for a in memory.range_many(windows)[0]]
        assert stored.knn_many(windows[:, ::2], 5)[0].tolist() == memory.knn_many(windows[:, ::2], 5)[0].tolist()
        assert stored.io == memory.io > 0


def test_a_memory_tree_leaves_nothing_behind(tmp_path):
    script = """if True:
        import os, sys, numpy as np, quillon
        tree = quillon.Tree.memory(2)
        tree.insert_many([1, 2], np.array([[0, 0, 1, 1], [2, 2, 3, 3]]))
        tree.commit()
        print(len(os.listdir(sys.argv[1])))
        tree.close()
        print(len(os.listdir(sys.argv[1])))
        with quillon.Tree.memory(1) as other:
            pass
        dropped = quillon.Tree.memory(3)
        del dropped
        print(len(os.listdir(sys.argv[1])))
    """
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], env=dict(os.environ, TMPDIR=str(tmp_path)),
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "0", "0"]
