"""Window results are gathered with the interpreter lock released, into memory that later
batches use again: every result, of every size and from every call, is the brute-force
answer, and stays so however long it is kept and whatever runs after it."""
import threading

import numpy as np
import pytest

import quillon
from conftest import brute_range, interleave, random_boxes

OBJECTS = 140000  # more ids than one block of gathered results holds (131072)


@pytest.fixture(scope="module")
def packed():
    boxes = random_boxes(seed=5, n=OBJECTS, d=2, space=1000.0, max_side=4.0)
    tree = quillon.Tree.memory(2, cache_blocks=0, interleaved=False)
    tree.insert_many(np.arange(OBJECTS), boxes, pack="str")
    yield tree, boxes
    tree.close()


# Windows (low0, high0, low1, high1) whose answers span the sizes the module treats
# apart: none, a few, past the size converted with the lock released (4096), and past
# a block (every object).
WINDOWS = np.array([
    [2000, 2100, 0, 1000],    # beyond the space: none
    [10, 12, 10, 12],         # a few
    [0, 1000, 100, 140],      # about 6,000
    [-1, 1001, -1, 1001],     # all 140,000
    [500, 520, 500, 520],
    [0, 1000, 0, 1000],       # all again: a second run past a block
], dtype=np.float32)


def test_every_window_call_gives_the_brute_force_answer(packed):
    tree, boxes = packed
    expected = [brute_range(boxes, w) for w in WINDOWS]
    assert [len(e) for e in expected][:4] == [0, len(expected[1]), len(expected[2]), OBJECTS]
    assert 0 < len(expected[1]) < 4096 < len(expected[2]) < OBJECTS
    found, io = tree.range_many(WINDOWS)
    pairs, pair_io = tree.query(WINDOWS, with_io=True)
    np.testing.assert_array_equal(io, pair_io)
    for q, (w, e) in enumerate(zip(WINDOWS, expected)):
        ids, one_io = tree.range(w)
        assert one_io == io[q]
        for got in (found[q], ids, tree.intersection(w), pairs[1][pairs[0] == q]):
            assert got.dtype == np.int64 and got.flags.c_contiguous and got.flags.writeable
            np.testing.assert_array_equal(got, e)
        assert tree.count(w, with_io=True) == (len(e), io[q])
    assert pairs.shape == (2, sum(len(e) for e in expected)) and np.all(np.diff(pairs[0]) >= 0)


def test_kept_results_stay_whole_while_later_batches_reuse_memory(packed):
    tree, boxes = packed
    rng = np.random.default_rng(11)
    lows = rng.uniform(0, 900, (400, 2)).astype(np.float32)
    windows = interleave(lows, lows + rng.uniform(0, 100, (400, 2)).astype(np.float32))
    kept, _ = tree.range_many(windows)
    copies = [a.copy() for a in kept]
    del kept[::2]  # half of them let go: their memory is free for the next batches
    del copies[::2]
    kept[0][:] = -7  # writing into one result touches no other
    copies[0][:] = -7
    for seed in range(4):
        other = windows[np.random.default_rng(seed).permutation(len(windows))]
        assert sum(len(a) for a in tree.range_many(other)[0]) > 0
    for a, c in zip(kept, copies):
        np.testing.assert_array_equal(a, c)
    for a, w in zip(kept[1:], windows[1::2][1:]):
        np.testing.assert_array_equal(a, brute_range(boxes, w))


def test_threads_gathering_large_results_get_the_brute_force_answers(packed, tmp_path):
    _, boxes = packed
    path = tmp_path / "t.tree"
    with quillon.Tree.create(path, 2, interleaved=False) as writer:
        writer.insert_many(np.arange(OBJECTS), boxes, pack="str")
    tree = quillon.Tree.open(path, interleaved=False)
    expected = [brute_range(boxes, w) for w in WINDOWS]
    errors, done = [], []

    def work(i):
        try:
            order = np.random.default_rng(i).permutation(len(WINDOWS))
            for _ in range(3):
                found, _ = tree.range_many(WINDOWS[order])
                pairs = tree.query(WINDOWS[order])
                for j, q in enumerate(order):
                    np.testing.assert_array_equal(found[j], expected[q])
                    np.testing.assert_array_equal(pairs[1][pairs[0] == j], expected[q])
                    np.testing.assert_array_equal(tree.intersection(WINDOWS[q]), expected[q])
            done.append(i)
        except BaseException as e:  # reported in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    tree.close()
    if errors:
        raise errors[0]
    assert sorted(done) == [0, 1, 2, 3]


def test_task_answers_placed_in_input_order_and_bad_ones_refused():
    # A batch of 6 windows answered by three tasks, as the partitioned index's client
    # receives them: each task's windows in its own order, empty runs, a task that found
    # nothing, and one run longer than a block of gathered results.
    big = np.arange(300000, dtype=np.int32) - 7
    # An array made on a frame from the network may start at any byte.
    unaligned = np.zeros(4 * len(big) + 3, np.uint8)[1:-2].view(np.int32)
    unaligned[:] = big
    assert not unaligned.flags.aligned
    rows = [np.array([4, 0, 2], np.int64), np.array([5], np.int64), np.array([3, 1], np.int64)]
    ids = [np.concatenate([np.array([3, 8], np.int32), unaligned[:0], np.array([1], np.int32)]), unaligned,
           np.empty(0, np.int32)]
    counts = [np.array([2, 0, 1], np.uint8), np.array([300000], np.int32), np.array([0, 0], np.uint16)]
    expected = [[], [], [1], [], [3, 8], big.tolist()]
    arrays = quillon._core._task_runs_as_arrays(6, rows, ids, counts)
    assert [a.dtype for a in arrays] == [np.int64] * 6
    assert [a.tolist() for a in arrays] == expected
    pairs = quillon._core._task_runs_as_pairs(6, rows, ids, counts)
    assert pairs.dtype == np.int64 and pairs.shape == (2, 300003)
    np.testing.assert_array_equal(pairs[0], np.repeat(np.arange(6), [len(e) for e in expected]))
    np.testing.assert_array_equal(pairs[1], np.concatenate([np.array(e, np.int64) for e in expected]))
    assert quillon._core._task_runs_as_arrays(0, [], [], []) == []
    one = [np.array([0, 1], np.int64)], [np.array([9], np.int32)]
    for n, rows_, counts_, message in (
            (2, [np.array([0, 0])], [np.array([1, 0], np.int32)], "answer 0 answers window 0 of 2 again"),
            (2, [np.array([0, 2])], [np.array([1, 0], np.int32)], "answer 0 answers window 2 of 2$"),
            (3, one[0], [np.array([1, 0], np.int32)], "window 2 of 3 has no answer"),
            (2, one[0], [np.array([1, 1], np.int32)], "answer 0 counts 2 ids and holds 1"),
            (2, one[0], [np.array([2, -1], np.int32)], "answer 0 counts fewer than no ids"),
            (2, one[0], [np.array([1], np.int32)], "does not count ids for each of its windows")):
        for place in (quillon._core._task_runs_as_arrays, quillon._core._task_runs_as_pairs):
            with pytest.raises(quillon.ArgumentError, match=message):
                place(n, rows_, one[1], counts_)


def test_window_answers_of_several_partitions_merge_in_order_and_bad_ones_are_refused():
    merge = quillon._core._merge_window_answers
    # Windows 0 .. 4: partition a answers windows 0, 2, 3; partition b windows 2, 3, 4.
    rows = [np.array([0, 2, 3]), np.array([2, 3, 4])]
    ids = [np.array([5, 9, 1, 8, 3], np.int32), np.array([2, 4, 6, 7], np.int32)]
    counts = [np.array([2, 2, 1], np.int32), np.array([2, 0, 2], np.int32)]
    got, got_counts = merge(5, rows, ids, counts)
    assert got.dtype == np.int32 and got_counts.dtype == np.int32
    assert got_counts.tolist() == [2, 0, 4, 1, 2]
    assert got.tolist() == [5, 9, 1, 2, 4, 8, 3, 6, 7]
    for bad_rows, bad_counts, message in (([np.array([0, 2, 5])], [counts[0]], "asks window 5 of 5"),
                                          ([np.array([2, 0, 3])], [counts[0]], "asks window 0 of 5 out of order"),
                                          ([rows[0]], [np.array([2, 2, 2], np.int32)], "counts 6 ids and holds 5"),
                                          ([rows[0]], [np.array([2, 2], np.int32)], "does not count ids")):
        with pytest.raises(quillon.ArgumentError, match=message):
            merge(5, bad_rows, [ids[0]], bad_counts)


def _z_order_model(lows, highs, covers):
    """The batch order in NumPy: each query's centre's cell in a grid of 2^16 cells over
    the covers' bounds, its bits interleaved, then a stable sort of the cell numbers."""
    m, d = lows.shape
    bits = max(1, 16 // d)
    low = covers[:, 0::2].min(axis=0).astype(np.float64)
    span = covers[:, 1::2].max(axis=0).astype(np.float64) - low
    span[span <= 0] = 1.0
    centre = (lows.astype(np.float64) + highs) * 0.5
    cells = np.clip((centre - low) * ((1 << bits) / span), 0, (1 << bits) - 1).astype(np.uint16)
    used = min(d, 16)
    values = np.arange(1 << bits, dtype=np.uint32)
    spread = np.zeros(1 << bits, np.uint32)
    for b in range(bits):
        spread |= ((values >> b) & 1) << (b * used)
    spread = spread.astype(np.uint16)
    key = np.zeros(m, np.uint16)
    for i in range(used):
        key |= spread[cells[:, i]] << np.uint16(used - 1 - i)
    return np.argsort(key, kind="stable")


@pytest.mark.parametrize("d", [1, 2, 3, 4, 17])
def test_a_batch_is_ordered_along_the_z_curve_of_its_covers(d):
    rng = np.random.default_rng(d)
    covers = np.empty((5, 2 * d), np.float32)
    covers[:, 0::2] = rng.uniform(0, 100, (5, d))
    covers[:, 1::2] = covers[:, 0::2] + rng.uniform(0, 50, (5, d))
    covers[:, 2 * (d - 1) + 1] = covers[0, 2 * (d - 1)]  # the last dimension has no span
    covers[:, 2 * (d - 1)] = covers[0, 2 * (d - 1)]
    n = 3000
    boxes = np.empty((n, 2 * d), np.float32)
    # Beyond the covers on both sides, and many in a few cells (ties keep their order).
    boxes[:, 0::2] = rng.uniform(-20, 170, (n, d))
    boxes[: n // 2, 0::2] = np.round(boxes[: n // 2, 0::2] / 40) * 40
    boxes[:, 1::2] = boxes[:, 0::2] + rng.uniform(0, 5, (n, d))
    got = quillon._core._z_order(boxes, covers, True)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, _z_order_model(boxes[:, 0::2], boxes[:, 1::2], covers))
    points = np.ascontiguousarray(boxes[:, 0::2])
    np.testing.assert_array_equal(quillon._core._z_order(points, covers, False),
                                  _z_order_model(points, points, covers))
    assert quillon._core._z_order(np.empty((0, 2 * d), np.float32), covers, True).tolist() == []
    with pytest.raises(quillon.ArgumentError, match="needs %d columns of queries, not %d" % (2 * d, d)):
        quillon._core._z_order(points, covers, True)
    with pytest.raises(quillon.ArgumentError, match="at least one cover"):
        quillon._core._z_order(boxes, covers[:0], True)
