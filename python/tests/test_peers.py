"""The same boxes through python3-rtree (an oracle only) and quillon, both in the order
Rtree and shapely's bounds use: the same ids for intersection, count and nearest (as
sets where distances tie)."""
import numpy as np
import pytest

import quillon

rtree_index = pytest.importorskip("rtree.index")


def boxes_with_ties(seed, n):
    """Small integer boxes on a grid: many touch, many lie at equal distances."""
    rng = np.random.default_rng(seed)
    mins = rng.integers(0, 60, (n, 2))
    return np.hstack([mins, mins + rng.integers(0, 4, (n, 2))]).astype(np.float32)


def box_distance(boxes, query):
    lo, hi = boxes[:, :2].astype(np.float64), boxes[:, 2:].astype(np.float64)
    qlo, qhi = np.asarray(query[:2], np.float64), np.asarray(query[2:], np.float64)
    gap = np.maximum(np.maximum(lo - qhi, qlo - hi), 0.0)
    return np.sqrt(np.sum(gap * gap, axis=1))


@pytest.fixture(scope="module")
def both():
    boxes = boxes_with_ties(seed=7, n=2000)
    ids = np.arange(100, 100 + len(boxes))
    peer = rtree_index.Index(interleaved=True)
    for i, b in zip(ids.tolist(), boxes.tolist()):
        peer.insert(i, b)
    with quillon.Tree.memory(2, block_length=512) as tree:
        for i, b in zip(ids.tolist(), boxes.tolist()):
            tree.insert(i, b)
        yield tree, peer, boxes, ids


def queries(seed, n):
    rng = np.random.default_rng(seed)
    mins = rng.integers(-5, 65, (n, 2))
    return np.hstack([mins, mins + rng.integers(0, 12, (n, 2))]).astype(np.float32).tolist()


def test_intersection_and_count_equal_rtree(both):
    tree, peer, _, _ = both
    for window in queries(1, 300) + [[-100, -100, 100, 100], [30, 30, 30, 30], [200, 200, 300, 300]]:
        expected = sorted(peer.intersection(window))
        assert tree.intersection(window).tolist() == expected
        assert tree.count(window) == peer.count(window) == len(expected)
    assert tree.bounds.tolist() == list(peer.bounds)


@pytest.mark.parametrize("k", [1, 5, 40])
def test_nearest_equals_rtree_as_sets_where_distances_tie(both, k):
    tree, peer, boxes, ids = both
    by_id = dict(zip(ids.tolist(), range(len(ids))))
    for q in queries(2, 150) + [[p[0], p[1]] for p in queries(3, 150)]:
        box = q if len(q) == 4 else q + q
        found, distances = tree.nearest(q, k, return_distance=True)
        theirs = list(peer.nearest(box, k))  # every object tied at the k-th distance too
        assert len(found) == k and len(set(found.tolist())) == k
        exact = box_distance(boxes, box)
        kth = np.sort(exact)[k - 1]
        np.testing.assert_allclose(distances, np.sort(exact)[:k], rtol=1e-6)
        assert set(found.tolist()) <= set(theirs)
        # Rtree's extra ids are the ties at the k-th distance that quillon did not take.
        assert all(exact[by_id[i]] == kth for i in set(theirs) - set(found.tolist()))
        assert set(theirs) == {int(ids[j]) for j in np.flatnonzero(exact <= kth)}


def test_shapely_bounds_go_straight_in():
    shapely_geometry = pytest.importorskip("shapely.geometry")
    polygons = [shapely_geometry.Point(x, y).buffer(1.5) for x, y in [(0, 0), (10, 0), (4, 4), (20, 20)]]
    with quillon.Tree.memory(2) as tree:
        tree.insert_many(np.arange(len(polygons)), np.array([p.bounds for p in polygons]))
        line = shapely_geometry.LineString([(-1, 1), (5, 5)])
        candidates = tree.intersection(line.bounds)
        assert [i for i in candidates if polygons[i].intersects(line)] == [0, 2]
        assert tree.nearest(shapely_geometry.Point(11, 2).coords[0]).tolist() == [1]
