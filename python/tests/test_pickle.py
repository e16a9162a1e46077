"""A read-only tree travels to other processes as its path and options; a tree that
could still change does not travel at all."""
import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import quillon
from conftest import random_boxes


@pytest.fixture
def stored(tmp_path):
    path = tmp_path / "t.tree"
    with quillon.Tree.create(path, 2, block_length=256, interleaved=False) as tree:
        tree.insert_many(np.arange(1, 2001), random_boxes(seed=21, n=2000, d=2))
    return path


def answers(tree, windows):
    return [tree.intersection(w).tolist() for w in windows], tree.query_nearest(windows[:, :2], 3).tolist()


def windows_for(seed):
    rng = np.random.default_rng(seed)
    lows = rng.uniform(0, 900, (20, 2))
    return np.hstack([lows, lows + 100]).astype(np.float32)


def test_a_read_only_tree_pickles_as_its_path_and_options(stored, monkeypatch, tmp_path):
    with quillon.Tree.open(stored, cache_blocks=7) as tree:
        windows = windows_for(1)
        # A relative path still names the file from another working directory.
        monkeypatch.chdir(tmp_path)
        with quillon.Tree.open("t.tree", cache_blocks=7) as relative:
            monkeypatch.chdir("/")
            copy = pickle.loads(pickle.dumps(relative))
        with copy:
            assert (copy.path, copy.readonly, copy.cache_blocks, copy.interleaved) == (str(stored), True, 7, True)
            assert answers(copy, windows) == answers(tree, windows)
    with quillon.Tree.open(stored, interleaved=False) as plain:
        assert pickle.loads(pickle.dumps(plain)).interleaved is False


@pytest.mark.parametrize("make,message", [
    (lambda path: quillon.Tree.open(path, readonly=False),
     r"^a tree open for changes cannot be pickled: commit\(\) or close\(\) it, then pickle Tree.open\(path\)"),
    (lambda path: quillon.Tree.memory(2), r"^a memory tree cannot be pickled: it has no file to reopen$"),
    (lambda path: (lambda t: (t.close(), t)[1])(quillon.Tree.open(path)), r"^a closed tree cannot be pickled$"),
], ids=["writable", "memory", "closed"])
def test_a_tree_that_cannot_be_reopened_refuses_to_pickle(stored, make, message):
    tree = make(stored)
    with pytest.raises(TypeError, match=message):
        pickle.dumps(tree)
    tree.close()


def query_in_worker(tree, seed):
    return answers(tree, windows_for(seed))


def test_a_process_pool_answers_as_this_process(stored):
    with quillon.Tree.open(stored) as tree:
        expected = [answers(tree, windows_for(seed)) for seed in range(6)]
        # spawn: each worker gets the tree through pickling alone, with nothing inherited.
        with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
            got = list(pool.map(query_in_worker, [tree] * 6, range(6)))
    assert got == expected
