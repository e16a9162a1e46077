"""The spatial join and the bulk window query from Python, against a NumPy brute force."""
import numpy as np
import pytest

import quillon
from conftest import random_boxes


def brute_pairs(a, b, within=0.0):
    """Sorted (row of a + 1, row of b + 1) of the boxes within the distance (0: that meet)."""
    gaps = np.maximum(0.0, np.maximum(b[None, :, 0::2].astype(np.float64) - a[:, None, 1::2],
                                      a[:, None, 0::2].astype(np.float64) - b[None, :, 1::2]))
    rows, cols = np.nonzero((gaps ** 2).sum(axis=2) <= within * within)
    return sorted(zip((rows + 1).tolist(), (cols + 1).tolist()))


def pairs_of(ids_a, ids_b):
    assert ids_a.shape == ids_b.shape
    return sorted(zip(ids_a.tolist(), ids_b.tolist()))


@pytest.mark.parametrize("d,block_length,within,space",
                         [(2, 256, None, 1000), (3, 1024, None, 200), (2, 256, 12.5, 1000), (5, 512, 20.0, 150)])
def test_join_matches_brute_force(make_tree, d, block_length, within, space):
    a = random_boxes(seed=d, n=900, d=d, space=space, max_side=40.0)
    b = random_boxes(seed=d + 50, n=400, d=d, space=space, max_side=40.0)
    ta = make_tree(a, d, block_length=block_length, cache_blocks=0, name="a.tree")
    tb = make_tree(b, d, block_length=block_length, cache_blocks=0, name="b.tree")
    want = brute_pairs(a, b, within or 0.0)
    assert len(want) > 100
    ids_a, ids_b, io_a, io_b = ta.join(tb, within=within)
    assert pairs_of(ids_a, ids_b) == want
    assert io_a > 1 and io_b > 1
    # The reads count in each tree's own io as well.
    assert ta.io >= io_a and tb.io >= io_b
    ids_b2, ids_a2, _, _ = tb.join(ta, within=within)
    assert pairs_of(ids_a2, ids_b2) == want


def test_self_join_and_the_bulk_query(make_tree):
    boxes = random_boxes(seed=7, n=700, d=2, max_side=40.0)
    tree = make_tree(boxes, 2, cache_blocks=10)
    ids_a, ids_b, io_a, io_b = tree.join(tree)
    want = [(i, j) for i, j in brute_pairs(boxes, boxes) if i < j]
    assert pairs_of(ids_a, ids_b) == want
    assert io_b == 0 and io_a > 0
    # The index nested loop answers the same, by row of the query boxes.
    pairs, io = tree.query(boxes, with_io=True)
    rows, ids = pairs
    assert rows.shape == ids.shape and io.sum() > 0
    assert sorted(zip((rows + 1).tolist(), ids.tolist())) == brute_pairs(boxes, boxes)
    assert np.all(np.diff(rows) >= 0)


def test_join_refusals(make_tree):
    t2 = make_tree(random_boxes(seed=1, n=20, d=2), 2, name="two.tree")
    t3 = make_tree(random_boxes(seed=2, n=20, d=3), 3, name="three.tree")
    with pytest.raises(quillon.ArgumentError, match=r"the trees differ in dimension \(2 and 3\)"):
        t2.join(t3)
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(quillon.ArgumentError, match="within must be a finite number >= 0"):
            t2.join(t2, within=bad)
    for bad, kind in (("1", "str"), (True, "bool"), ([1.0], "list")):
        with pytest.raises(quillon.ArgumentError, match="^within must be a number, not " + kind + "$"):
            t2.join(t2, within=bad)
    assert len(t2.join(t2, within=np.float32(0.5))[0]) == len(t2.join(t2, within=0.5)[0])
    with pytest.raises(TypeError):
        t2.join("two.tree")


def test_join_files(make_tree, tmp_path):
    a = random_boxes(seed=11, n=300, d=2, max_side=40.0)
    b = random_boxes(seed=12, n=200, d=2, max_side=40.0)
    ta = make_tree(a, 2, name="a.tree")
    tb = make_tree(b, 2, name="b.tree")
    ta.close()
    tb.close()
    ids_a, ids_b, io_a, io_b = quillon.join_files(tmp_path / "a.tree", tmp_path / "b.tree")
    assert pairs_of(ids_a, ids_b) == brute_pairs(a, b)
    assert io_a > 0 and io_b > 0
    ids_a, ids_b, io_a, io_b = quillon.join_files(tmp_path / "a.tree", str(tmp_path / "a.tree"), within=5.0)
    assert pairs_of(ids_a, ids_b) == [(i, j) for i, j in brute_pairs(a, a, 5.0) if i < j]
    assert io_b == 0
    with pytest.raises(quillon.FileError):
        quillon.join_files(tmp_path / "a.tree", tmp_path / "none.tree")
