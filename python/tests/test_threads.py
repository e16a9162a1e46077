"""Threads sharing one read-only Tree: each thread other than the opener has a reader of
its own (search state and I/O meter), so answers and per-query I/O are those of one
thread alone, whatever the others do meanwhile."""
import threading

import numpy as np
import pytest

import quillon
from conftest import interleave, random_boxes

THREADS = 4


def windows(seed, count=60):
    rng = np.random.default_rng(seed)
    lows = rng.uniform(0, 1000, (count, 2)).astype(np.float32)
    return interleave(lows, lows + rng.uniform(0, 120, (count, 2)).astype(np.float32))


@pytest.fixture
def stored(make_tree, tmp_path):
    boxes = random_boxes(seed=9, n=4000, d=2)
    make_tree(boxes, 2, block_length=512).close()
    return tmp_path / "t.tree"


def run_threads(work):
    errors = []

    def guarded(i):
        try:
            work(i)
        except BaseException as e:  # reported in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


@pytest.mark.parametrize("cache_blocks", [0, 40])
def test_threads_on_one_readonly_tree_get_what_one_thread_alone_gets(stored, cache_blocks):
    queries = [windows(seed=i) for i in range(THREADS)]
    expected = []
    for q in queries:  # each alone, on a fresh tree: a fresh meter, as a new reader's
        with quillon.Tree.open(stored, cache_blocks=cache_blocks, interleaved=False) as alone:
            found, io = alone.range_many(q)
            knn = [alone.knn(w[0::2], 5) for w in q[:10]]
            expected.append((found, io, knn))
    tree = quillon.Tree.open(stored, cache_blocks=cache_blocks, interleaved=False)
    got = [None] * THREADS

    def work(i):
        found, io = tree.range_many(queries[i])
        got[i] = (found, io, [tree.knn(w[0::2], 5) for w in queries[i][:10]], tree.io)

    run_threads(work)
    for (found, io, knn), (g_found, g_io, g_knn, g_total) in zip(expected, got):
        assert all(np.array_equal(a, b) for a, b in zip(found, g_found))
        np.testing.assert_array_equal(io, g_io)
        for (ids, dist, kio), (g_ids, g_dist, g_kio) in zip(knn, g_knn):
            np.testing.assert_array_equal(ids, g_ids)
            np.testing.assert_array_equal(dist, g_dist)
            assert kio == g_kio
        assert g_total == io.sum() + sum(k[2] for k in knn), "io is the thread's own meter"
    assert tree.io == 0, "the opening thread's meter saw none of it"
    tree.close()
    with pytest.raises(quillon.ArgumentError, match=r"tree file .*t\.tree is closed"):
        run_threads(lambda i: tree.range(queries[i][0]))
