"""A tree's life from Python: the context manager commits (or rolls back when left by
an exception), commit and rollback, read-only trees never write, a writer has the file
alone, the cache size and the I/O meter can be changed and reset, threads share a tree
safely."""
import struct
import threading

import numpy as np
import pytest

import quillon
from conftest import brute_range, random_boxes


def header_counts(path):
    """dimension, data_count, data_node_count, internal_node_count from the file's header."""
    with open(path, "rb") as f:
        f.seek(8)
        return struct.unpack("<4i", f.read(16))


def test_the_context_manager_commits(tmp_path):
    path = tmp_path / "t.tree"
    boxes = random_boxes(seed=1, n=600, d=2)
    with quillon.Tree.create(path, 2, block_length=256, interleaved=False) as tree:
        tree.insert_many(np.arange(1, 601), boxes)
        assert not tree.closed
    assert tree.closed
    d, count, data_nodes, internal_nodes = header_counts(path)
    assert (d, count) == (2, 600) and data_nodes > 1 and internal_nodes >= 1
    with quillon.Tree.open(path, interleaved=False) as again:
        assert len(again) == 600 and again.dimension == 2 and again.block_length == 256
        assert again.check() == []
        window = np.array([100, 300, 100, 300], np.float32)
        np.testing.assert_array_equal(again.range(window)[0], brute_range(boxes, window) + 1)


def test_leaving_the_block_by_an_exception_rolls_back_to_the_last_commit(tmp_path):
    path = tmp_path / "t.tree"
    boxes = random_boxes(seed=1, n=900, d=3)
    with pytest.raises(KeyError):
        with quillon.Tree.create(path, 3, block_length=512, interleaved=False) as tree:
            tree.insert_many(np.arange(1, 601), boxes[:600])
            tree.commit()
            tree.insert_many(np.arange(601, 901), boxes[600:])
            raise KeyError("leaving")
    assert tree.closed and header_counts(path)[:2] == (3, 600)
    with quillon.Tree.open(path, interleaved=False) as again:
        assert len(again) == 600 and again.check() == []
        assert again.range([-1e9, 1e9] * 3)[0].tolist() == list(range(1, 601))


@pytest.mark.parametrize("sync", [True, False])
def test_commit_and_rollback(tmp_path, sync):
    path = tmp_path / "t.tree"
    boxes = random_boxes(seed=2, n=300, d=2)
    quillon.Tree.create(path, 2, block_length=128, sync=sync, interleaved=False).close()
    tree = quillon.Tree.open(path, readonly=False, cache_blocks=20, sync=sync, interleaved=False)
    tree.insert_many(np.arange(1, 201), boxes[:200])
    tree.rollback()
    assert len(tree) == 0 and len(tree.range([0, 1000, 0, 1000])[0]) == 0
    tree.insert_many(np.arange(1, 201), boxes[:200])
    tree.commit()
    assert header_counts(path)[1] == 200  # on disk at once, before closing
    for row in range(50):
        tree.delete(row + 1, boxes[row])
    tree.insert_many(np.arange(201, 301), boxes[200:])
    tree.rollback()
    assert len(tree) == 200 and tree.check() == []
    assert tree.range([0, 1000, 0, 1000])[0].tolist() == list(range(1, 201))
    tree.close()
    assert not (tmp_path / "t.tree-journal").exists()
    with quillon.Tree.open(path, interleaved=False) as again:
        assert len(again) == 200 and again.check() == []


def test_closing_twice_and_dropping_the_last_reference_commit_once(tmp_path):
    path = tmp_path / "t.tree"
    tree = quillon.Tree.create(path, 2, interleaved=False)
    tree.insert(1, [0, 0], [1, 1])
    tree.close()
    tree.close()
    tree = quillon.Tree.open(path, readonly=False, interleaved=False)
    tree.insert(2, [5, 5], [6, 6])
    del tree  # no close(): the object's end closes the file
    assert header_counts(path)[1] == 2


def test_a_read_only_tree_never_writes(tmp_path, make_tree):
    make_tree(random_boxes(seed=3, n=500, d=2), 2, block_length=128).close()
    path = tmp_path / "t.tree"
    path.chmod(0o444)
    before = (path.read_bytes(), path.stat().st_mtime_ns)
    with quillon.Tree.open(path, cache_blocks=10, interleaved=False) as tree:
        tree.commit()
        tree.rollback()  # both do nothing here
        assert len(tree.range([0, 500, 0, 500])[0]) > 0 and len(tree.knn([50, 50], 5)[0]) == 5
        assert tree.check() == [] and tree.stats()["data_count"] == 500
    assert (path.read_bytes(), path.stat().st_mtime_ns) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.tree"]


# the first opening, the second, whether the second gets the tree
LOCKS = [(False, False, False), (False, True, False), (True, False, False), (True, True, True)]


@pytest.mark.parametrize("first,second,shared", LOCKS, ids=["writer-writer", "writer-reader", "reader-writer",
                                                            "reader-reader"])
def test_a_writer_has_the_tree_alone(tmp_path, make_tree, first, second, shared):
    make_tree(random_boxes(seed=4, n=50, d=2), 2).close()
    path = tmp_path / "t.tree"
    with quillon.Tree.open(path, readonly=first, interleaved=False):
        if shared:
            with quillon.Tree.open(path, readonly=second, interleaved=False) as other:
                assert len(other) == 50
        else:
            with pytest.raises(quillon.FileError, match=r"tree file .*t\.tree is in use by another process"):
                quillon.Tree.open(path, readonly=second, interleaved=False)
    with quillon.Tree.open(path, readonly=second, interleaved=False) as after:  # the lock goes with the tree
        assert len(after) == 50


def test_cache_size_and_io_meter(tmp_path, make_tree):
    tree = make_tree(random_boxes(seed=2, n=3000, d=2), 2, block_length=256, cache_blocks=0)
    window = [400, 600, 400, 600]
    _, cold = tree.range(window)
    assert tree.range(window)[1] == cold  # nothing is kept without a cache
    tree.reset_io()
    assert tree.io == 0 and tree.page_faults == 0
    tree.cache_blocks = 500
    assert tree.cache_blocks == 500
    assert tree.range(window)[1] == cold  # the new cache starts empty
    assert tree.range(window)[1] == 0  # now every node is cached
    assert tree.io == cold == tree.page_faults
    tree.cache_blocks = 0
    assert tree.range(window)[1] == cold
    assert "2-d, 3000 objects" in repr(tree)


def test_a_resized_cache_keeps_every_change(tmp_path):
    path = tmp_path / "t.tree"
    boxes = random_boxes(seed=3, n=800, d=2)
    with quillon.Tree.create(path, 2, block_length=128, cache_blocks=200, interleaved=False) as tree:
        tree.insert_many(np.arange(1, 401), boxes[:400])
        tree.cache_blocks = 3  # the changed blocks that no longer fit are written back
        tree.insert_many(np.arange(401, 801), boxes[400:])
        tree.cache_blocks = 0
    with quillon.Tree.open(path, interleaved=False) as again:
        assert len(again) == 800 and again.check() == []


def test_threads_share_one_tree(make_tree):
    boxes = random_boxes(seed=4, n=4000, d=2)
    tree = make_tree(boxes, 2, block_length=256)
    windows = random_boxes(seed=5, n=200, d=2, max_side=120)
    expected = [brute_range(boxes, w) + 1 for w in windows]
    failures = []

    def query():
        found, _ = tree.range_many(windows)
        failures.extend(i for i, ids in enumerate(found) if not np.array_equal(ids, expected[i]))

    def insert():
        more = random_boxes(seed=6, n=500, d=2, space=10.0, max_side=1.0) + 5000  # far from every window
        tree.insert_many(np.arange(10001, 10501), more)

    threads = [threading.Thread(target=query) for _ in range(4)] + [threading.Thread(target=insert)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [] and len(tree) == 4500 and tree.check() == []
