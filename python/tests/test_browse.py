"""Distance browsing from Python: every object once, nearest first, knn's order among
equal distances, nodes read only as the iterator is consumed, and a tree that moves
under an iterator refused."""
import itertools

import numpy as np
import pytest

import quillon
from conftest import brute_distances, random_boxes


def grid_boxes(n, d, seed):
    """Boxes on a coarse integer grid: many equal distances, so the tie order shows."""
    rng = np.random.default_rng(seed)
    lows = rng.integers(0, 20, (n, d)).astype(np.float32)
    boxes = np.empty((n, 2 * d), np.float32)
    boxes[:, 0::2], boxes[:, 1::2] = lows, lows + rng.integers(0, 3, (n, d))
    return boxes


# dimension, block length, boxes
TREES = [(2, 128, random_boxes(seed=4, n=900, d=2)), (3, 256, random_boxes(seed=5, n=700, d=3)),
         (2, 128, grid_boxes(600, 2, seed=6))]


@pytest.mark.parametrize("d,block_length,boxes", TREES, ids=["d2-L128", "d3-L256", "d2-L128-ties"])
def test_browsing_returns_every_object_nearest_first_as_knn_ranks_them(make_tree, d, block_length, boxes):
    tree = make_tree(boxes, d, block_length=block_length)
    point = np.full(d, 10.0, np.float32)
    pairs = list(tree.browse(point))
    ids = np.array([i for i, _ in pairs])
    distances = np.array([dist for _, dist in pairs])
    assert sorted(ids.tolist()) == list(range(1, len(boxes) + 1))
    assert np.all(np.diff(distances) >= 0)
    np.testing.assert_allclose(distances, brute_distances(boxes, point)[ids - 1], rtol=1e-5, atol=1e-3)
    for k in (1, 2, 17, 64, len(boxes)):
        knn_ids, knn_distances, _ = tree.knn(point, k)
        assert ids[:k].tolist() == knn_ids.tolist(), k
        assert distances[:k].tolist() == knn_distances.tolist(), k


def test_io_grows_as_the_iterator_is_consumed(tmp_path, make_tree):
    make_tree(random_boxes(seed=8, n=2000, d=2), 2, block_length=128).close()
    with quillon.Tree.open(tmp_path / "t.tree", cache_blocks=0, interleaved=False) as tree:
        browsing = tree.browse([500, 500])
        assert tree.io == 0 and browsing.io == 0
        assert len(list(itertools.islice(browsing, 1))) == 1
        first = tree.io
        assert first >= tree.stats()["height"] and browsing.io == first
        tree.reset_io()
        list(itertools.islice(browsing, 50))
        after_fifty = tree.io
        assert 0 < after_fifty == browsing.io - first
        rest = list(browsing)
        assert len(rest) == 2000 - 51
        assert tree.io > after_fifty
        assert browsing.io == first + tree.io
        # The best-first search needing the same number of results reads no fewer nodes.
        tree.reset_io()
        tree.knn([500, 500], 51)
        assert tree.io >= first + after_fifty


def test_an_empty_tree_browses_nothing(tmp_path):
    with quillon.Tree.create(tmp_path / "t.tree", 2, interleaved=False) as tree:
        assert list(tree.browse([0, 0])) == []


def assert_deleted(tree):
    ids, _, boxes, _ = tree.knn([0, 0], 1, boxes=True)
    assert tree.delete(int(ids[0]), boxes[0])


@pytest.mark.parametrize(
    "change,message",
    [(lambda t: t.insert(9999, [1, 1], [2, 2]), r"tree file .*t\.tree changed while browsing"),
     (lambda t: assert_deleted(t), r"changed while browsing"),
     (lambda t: t.rollback(), r"changed while browsing"),
     (lambda t: t.close(), r"tree file .*t\.tree was closed while browsing")],
    ids=["insert", "delete", "rollback", "close"])
def test_a_tree_that_changes_under_an_iterator_is_refused(make_tree, change, message):
    tree = make_tree(random_boxes(seed=9, n=300, d=2), 2, block_length=128)
    tree.commit()
    browsing = tree.browse([0, 0])
    next(browsing)
    tree.range([0, 100, 0, 100])  # queries change nothing
    next(browsing)
    change(tree)
    with pytest.raises(quillon.ArgumentError, match=message):
        next(browsing)


def test_browsing_a_point_of_the_wrong_dimension(make_tree):
    tree = make_tree(random_boxes(seed=10, n=10, d=2), 2)
    with pytest.raises(quillon.ArgumentError, match=r"point must hold 2 numbers, not shape \(3,\)"):
        tree.browse([1, 2, 3])


def test_an_iterator_keeps_its_tree_alive(tmp_path, make_tree):
    make_tree(random_boxes(seed=11, n=200, d=2), 2).close()
    browsing = quillon.Tree.open(tmp_path / "t.tree", interleaved=False).browse([0, 0])
    assert len(list(browsing)) == 200
