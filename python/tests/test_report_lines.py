"""The library's own report lines: silent in Python unless asked for, and then exactly
the program's lines."""
import ctypes

import numpy as np
import pytest

import quillon
from conftest import random_boxes

LIBC = ctypes.CDLL(None)


def printed(capfd):
    """What reached file descriptors 1 and 2, C stdio's buffers flushed first."""
    LIBC.fflush(None)
    return capfd.readouterr()


@pytest.fixture
def verbose():
    quillon.set_verbose(True)
    yield
    quillon.set_verbose(False)


def use_a_tree(path):
    with quillon.Tree.create(path, 2, block_length=128, interleaved=False) as tree:
        tree.insert_many(np.arange(1, 41), random_boxes(seed=1, n=40, d=2))
    with quillon.Tree.open(path, readonly=False, interleaved=False) as tree:
        tree.range([0, 500, 0, 500])
        tree.commit()


def test_opening_and_closing_print_nothing(tmp_path, capfd):
    assert not quillon.verbose()
    printed(capfd)
    use_a_tree(tmp_path / "t.tree")
    quillon.Tree.open(tmp_path / "t.tree", interleaved=False).close()
    assert printed(capfd) == ("", "")


def test_verbose_prints_the_program_lines(tmp_path, capfd, verbose):
    assert quillon.verbose()
    printed(capfd)
    use_a_tree(tmp_path / "t.tree")
    with quillon.Tree.open(tmp_path / "t.tree", interleaved=False) as tree:
        stats = tree.stats()
    line = "This R-Tree contains %d internal, %d data nodes and 40 data\n" % (stats["internal_nodes"],
                                                                             stats["data_nodes"])
    out, err = printed(capfd)
    assert err == ""
    assert out == "BlockFile Version 1.0\n" + line + ("BlockFile Version 1.0\n" + line) * 2
