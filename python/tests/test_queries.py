"""Answers of the window, nearest-neighbour and influence searches from Python, against
a NumPy brute force on seeded random data and against each other."""
import numpy as np
import pytest

from conftest import assert_knn_matches, brute_range, interleave, random_boxes

# dimension, block length, objects: small blocks make deep trees out of few objects.
SHAPES = [(1, 128, 400), (2, 128, 1500), (2, 1024, 3000), (3, 256, 1200), (5, 1024, 800)]
SHAPE_IDS = ["d%d-L%d-n%d" % s for s in SHAPES]


def windows_for(boxes, d, seed):
    """Random windows plus the edge cases: a window that only touches one box's corner,
    a degenerate point window inside a box, everything, and an empty corner of space."""
    rng = np.random.default_rng(seed)
    lows = rng.uniform(0, 1000, (25, d)).astype(np.float32)
    windows = [interleave(lows, lows + rng.uniform(0, 150, (25, d)).astype(np.float32))]
    corner = boxes[0, 1::2]
    windows.append(interleave(corner[None, :], corner[None, :] + 5))
    inside = (boxes[1, 0::2] + boxes[1, 1::2]) / 2
    windows.append(interleave(inside[None, :], inside[None, :]))
    windows.append(interleave(np.full((1, d), -1e6, np.float32), np.full((1, d), 1e6, np.float32)))
    windows.append(interleave(np.full((1, d), -50, np.float32), np.full((1, d), -40, np.float32)))
    return np.vstack(windows).astype(np.float32)


@pytest.mark.parametrize("d,block_length,n", SHAPES, ids=SHAPE_IDS)
def test_range_matches_brute_force(make_tree, d, block_length, n):
    boxes = random_boxes(seed=d * 100 + n, n=n, d=d)
    tree = make_tree(boxes, d, block_length=block_length, cache_blocks=0)
    windows = windows_for(boxes, d, seed=n)
    found, io = tree.range_many(windows)
    assert len(found) == len(windows) and io.shape == (len(windows),)
    for window, ids, cost in zip(windows, found, io):
        expected = brute_range(boxes, window) + 1
        np.testing.assert_array_equal(ids, expected, err_msg="window %s" % window)
        single_ids, single_io = tree.range(window)
        np.testing.assert_array_equal(single_ids, ids)
        assert single_io == cost
    # The corner-touching and the point window each find their box; the whole space finds all.
    assert 1 in found[-4] and 2 in found[-3] and len(found[-2]) == n and len(found[-1]) == 0


@pytest.mark.parametrize("search", ["bf", "df", "hb"])
@pytest.mark.parametrize("d,block_length,n", SHAPES, ids=SHAPE_IDS)
def test_knn_matches_brute_force(make_tree, d, block_length, n, search):
    boxes = random_boxes(seed=d * 7 + n, n=n, d=d)
    all_ids = np.arange(1, n + 1)
    tree = make_tree(boxes, d, block_length=block_length, cache_blocks=0)
    rng = np.random.default_rng(n)
    points = list(rng.uniform(-100, 1100, (10, d)).astype(np.float32))
    points.append((boxes[3, 0::2] + boxes[3, 1::2]) / 2)  # inside a box: distance 0
    for point in points:
        for k in (1, 7, 40):
            ids, distances, io = tree.knn(point, k, search=search)
            assert_knn_matches(ids, distances, all_ids, boxes, point, k)
            assert io >= 1
    # Several boxes may hold the point: any of them is a nearest one.
    ids, distances, _ = tree.knn(points[-1], 1, search=search)
    holder = boxes[ids[0] - 1]
    assert distances[0] == 0
    assert (holder[0::2] <= points[-1]).all() and (points[-1] <= holder[1::2]).all()


@pytest.mark.parametrize("search", ["bf", "df", "hb"])
def test_knn_beyond_the_stored_objects(make_tree, search):
    boxes = random_boxes(seed=5, n=30, d=2)
    tree = make_tree(boxes, 2, block_length=128)
    ids, distances, _ = tree.knn([500, 500], 50, search=search)
    assert sorted(ids.tolist()) == list(range(1, 31))
    many_ids, many_distances, many_io = tree.knn_many([[500, 500], [0, 0]], 50, search=search)
    assert many_ids.shape == (2, 50) and many_io.shape == (2,)
    np.testing.assert_array_equal(many_ids[0, :30], ids)
    np.testing.assert_array_equal(many_distances[0, :30], distances)
    assert (many_ids[:, 30:] == -1).all() and np.isinf(many_distances[:, 30:]).all()


def test_knn_many_equals_knn_row_by_row(make_tree):
    boxes = random_boxes(seed=11, n=2000, d=2)
    tree = make_tree(boxes, 2, block_length=256, cache_blocks=0)
    points = np.random.default_rng(3).uniform(0, 1000, (30, 2))
    for search in ("bf", "df", "hb"):
        ids, distances, io = tree.knn_many(points, 9, search=search)
        for q, point in enumerate(points):
            one_ids, one_distances, one_io = tree.knn(point, 9, search=search)
            np.testing.assert_array_equal(ids[q], one_ids)
            np.testing.assert_array_equal(distances[q], one_distances)
            assert io[q] == one_io


def test_small_best_first_heap_keeps_the_answer_and_charges_its_overflow(make_tree):
    boxes = random_boxes(seed=12, n=3000, d=2)
    tree = make_tree(boxes, 2, block_length=128, cache_blocks=0)
    point = [500, 500]
    ids, distances, io = tree.knn(point, 200, search="bf")
    small_ids, small_distances, small_io = tree.knn(point, 200, search="bf", heap=3)
    np.testing.assert_array_equal(small_ids, ids)
    np.testing.assert_array_equal(small_distances, distances)
    assert small_io > io


def test_deleted_objects_leave_the_answers(make_tree):
    boxes = random_boxes(seed=21, n=1200, d=2)
    all_ids = np.arange(1, 1201)
    tree = make_tree(boxes, 2, block_length=128)
    gone = np.random.default_rng(4).permutation(1200)[:700]
    for row in gone:
        assert tree.delete(int(all_ids[row]), boxes[row])
    assert not tree.delete(int(all_ids[gone[0]]), boxes[gone[0]])  # already gone
    assert not tree.delete(99999, boxes[0])  # the box of another id
    assert len(tree) == 500 and tree.check() == []
    keep = np.setdiff1d(np.arange(1200), gone)
    window = np.array([200, 700, 100, 900], np.float32)
    ids, _ = tree.range(window)
    np.testing.assert_array_equal(ids, all_ids[keep][brute_range(boxes[keep], window)])
    ids, distances, _ = tree.knn([300, 300], 12)
    assert_knn_matches(ids, distances, all_ids[keep], boxes[keep], [300, 300], 12)


def test_point_kernels_by_name_are_knn(make_tree):
    boxes = random_boxes(seed=31, n=900, d=2)
    tree = make_tree(boxes, 2, block_length=256, cache_blocks=0)
    for search in ("bf", "df", "hb"):
        knn = tree.knn([420, 610], 10, search=search)
        near = tree.nearest_moving([420, 420, 610, 610], 10, kernels="point", search=search)
        for a, b in zip(knn, near):
            np.testing.assert_array_equal(a, b)


def test_moving_window_searches_agree(make_tree):
    """The three disciplines rank by the same kernel values; the window drain returns the
    same objects and reads the pending subtrees that meet the window on top."""
    boxes = random_boxes(seed=41, n=2500, d=2)
    tree = make_tree(boxes, 2, block_length=256, cache_blocks=0)
    window, velocity = [480, 520, 480, 520], [1.0, 1.5, -0.5, 0.25]
    answers = {s: tree.nearest_moving(window, 15, velocity=velocity, search=s) for s in ("bf", "df", "hb")}
    ids, values, io = answers["bf"]
    assert len(ids) == 15 and np.all(np.diff(values) >= 0)
    for s in ("df", "hb"):
        np.testing.assert_array_equal(answers[s][1], values)
    for s in ("bf", "df"):
        drained_ids, drained_values, drained_io = tree.nearest_moving(window, 15, velocity=velocity, search=s, drain=True)
        np.testing.assert_array_equal(drained_values, answers[s][1])
        assert drained_io >= answers[s][2]
    ids, values, found_boxes, _ = tree.nearest_moving(window, 15, velocity=velocity, boxes=True)
    np.testing.assert_array_equal(found_boxes, boxes[ids - 1])


def test_influence_against_members_found_first(make_tree):
    """The count form (k-nearest search, then influence search) equals the two steps
    done separately, the I/O included; a member itself never is the answer of bf."""
    boxes = random_boxes(seed=51, n=2000, d=2)
    tree = make_tree(boxes, 2, block_length=256, cache_blocks=0)
    point, velocity = [400, 600], [0.7071, 0.7071]
    ids, _, member_boxes, knn_io = tree.knn(point, 10, boxes=True)
    first, influence_io = tree.influence(point, velocity, member_boxes)
    combined, combined_io = tree.influence(point, velocity, np.int64(10))
    assert first is not None and first not in ids.tolist()
    assert combined == first and combined_io == knn_io + influence_io
    for search in ("df", "hb"):
        other, _ = tree.influence(point, velocity, member_boxes, search=search)
        assert other is not None
    # No members: nothing scores, only the root is read.
    assert tree.influence(point, velocity, np.empty((0, 4), np.float32)) == (None, 1)


@pytest.mark.parametrize("kernels", ["point", "window"])
@pytest.mark.parametrize("d,block_length,n", SHAPES, ids=SHAPE_IDS)
def test_every_kernel_pair_with_every_discipline(make_tree, d, block_length, n, kernels):
    """Results in ascending kernel value, each one a stored object with its own box, for
    moving queries in every dimension; the influence form with the same kernels too."""
    boxes = random_boxes(seed=n + 3, n=n, d=d)
    tree = make_tree(boxes, d, block_length=block_length, cache_blocks=0)
    rng = np.random.default_rng(d)
    box = boxes[n // 2] + np.tile([-5, 5], d).astype(np.float32)
    velocity = rng.uniform(-1, 1, 2 * d).astype(np.float32)
    for search in ("bf", "df", "hb"):
        ids, values, found, io = tree.nearest_moving(box, 8, velocity=velocity, kernels=kernels, search=search, boxes=True)
        assert 1 <= len(ids) <= 8 and io >= 1 and np.all(np.diff(values) >= 0)
        np.testing.assert_array_equal(found, boxes[ids - 1])
        tree.influence(box[0::2], velocity[0::2], found, search=search, kernels=kernels)
        if d >= 2:  # the influence kernels read a moving point in two dimensions
            tree.influence(box[0::2], velocity[0::2], found, search=search)
