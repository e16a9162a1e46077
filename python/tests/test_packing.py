"""Packed trees from Python: the very file the program's build --pack writes, a sound
tree with brute-force answers, and the refusals that leave the tree as it was."""
import numpy as np
import pytest

import quillon
from conftest import brute_range, random_boxes, run_program, write_records

# dimension, block length, objects, packing, fill
PACKINGS = [(2, 256, 3000, "str", 1.0), (2, 128, 700, "hilbert", 1.0), (3, 512, 2000, "str", 0.7),
            (2, 1024, 5000, "hilbert", 0.55), (1, 128, 500, "str", 1.0)]


@pytest.mark.parametrize("d,block_length,n,pack,fill", PACKINGS,
                         ids=["d%d-L%d-n%d-%s-%g" % p for p in PACKINGS])
def test_a_packed_tree_is_the_program_file_and_answers_as_brute_force(tmp_path, d, block_length, n, pack, fill):
    boxes = random_boxes(seed=n + d, n=n, d=d)
    ids = np.arange(n, 0, -1)
    data = write_records(tmp_path / "data.txt", ids, boxes)
    run_program("build", data, tmp_path / "program.tree", "--block-length", block_length, "--pack", pack,
                "--fill", fill)
    expected = (tmp_path / "program.tree").read_bytes()

    with quillon.Tree.create(tmp_path / "file.tree", d, block_length=block_length, cache_blocks=0, interleaved=False) as tree:
        assert tree.build(data, pack=pack, fill=fill) == n
    with quillon.Tree.create(tmp_path / "many.tree", d, block_length=block_length, interleaved=False) as tree:
        assert tree.insert_many(ids, boxes, pack=pack, fill=fill) == n
    assert (tmp_path / "file.tree").read_bytes() == expected
    assert (tmp_path / "many.tree").read_bytes() == expected

    windows = random_boxes(seed=d, n=30, d=d, max_side=200.0)
    with quillon.Tree.open(tmp_path / "file.tree", interleaved=False) as tree:
        assert tree.check() == []
        assert len(tree) == n
        for window in windows:
            assert tree.range(window)[0].tolist() == sorted(ids[brute_range(boxes, window)].tolist())


def test_a_packed_tree_takes_insertions_and_deletions(tmp_path):
    boxes = random_boxes(seed=5, n=800, d=2)
    with quillon.Tree.create(tmp_path / "t.tree", 2, block_length=128, interleaved=False) as tree:
        tree.insert_many(np.arange(1, 601), boxes[:600], pack="hilbert")
        tree.insert_many(np.arange(601, 801), boxes[600:])
        for i in range(1, 101):
            assert tree.delete(i, boxes[i - 1])
        assert tree.check() == []
        window = [0, 1000, 0, 1000]
        assert tree.range(window)[0].tolist() == list(range(101, 801))


def test_packing_nothing_leaves_an_empty_tree(tmp_path):
    data = tmp_path / "empty.txt"
    data.write_text("")
    with quillon.Tree.create(tmp_path / "t.tree", 2, block_length=128, interleaved=False) as tree:
        assert tree.build(data, pack="str") == 0
        assert len(tree) == 0 and tree.check() == []


@pytest.mark.parametrize(
    "call,kind,message",
    [(lambda t, data: t.build(data, pack="z-order"), quillon.ArgumentError, r"unknown packing 'z-order': str or hilbert"),
     (lambda t, data: t.build(data, pack="str", fill=0), quillon.ArgumentError, r"fill 0 is outside \(0, 1\]"),
     (lambda t, data: t.build(data, pack="str", fill=1.5), quillon.ArgumentError, r"fill 1.5 is outside \(0, 1\]"),
     (lambda t, data: t.build(data, fill=0.5), quillon.ArgumentError, r"fill needs pack="),
     (lambda t, data: t.insert_many([1], [[0, 1, 0, 1]], fill=0.5), quillon.ArgumentError, r"fill needs pack="),
     (lambda t, data: t.insert_many([1, 2], [[0, 1, 0, 1], [0, 1, 5, 1]], pack="str"), quillon.ArgumentError,
      r"boxes\[1\]: low exceeds high in dimension 1 \(5 > 1\); nothing was packed"),
     (lambda t, data: t.insert_many([1], [[0, 1, np.nan, 1]], pack="str"), quillon.ArgumentError,
      r"boxes\[0, 2\] is nan, not a finite number; nothing was packed"),
     (lambda t, data: (data.write_text("1 0 1 0 1\n2 0 1 x 1\n"), t.build(data, pack="str")),
      quillon.CorruptFileError, r"malformed record 2 in data file .*: a coordinate is not a number; nothing was packed")],
    ids=["unknown-packing", "fill-0", "fill-above-1", "fill-without-pack-build", "fill-without-pack-many",
         "low-above-high", "not-finite", "malformed-record"])
def test_a_refused_packing_changes_nothing(tmp_path, call, kind, message):
    data = write_records(tmp_path / "data.txt", [1, 2], [[0, 1, 0, 1], [2, 3, 2, 3]])
    with quillon.Tree.create(tmp_path / "t.tree", 2, block_length=128, interleaved=False) as tree:
        with pytest.raises(kind, match=message):
            call(tree, data)
        assert len(tree) == 0 and tree.check() == []
        assert tree.build(write_records(tmp_path / "good.txt", [7], [[0, 1, 0, 1]]), pack="str") == 1


def test_only_an_empty_tree_is_packed(tmp_path, make_tree):
    tree = make_tree(random_boxes(seed=1, n=3, d=2), 2)
    data = write_records(tmp_path / "data.txt", [9], [[0, 1, 0, 1]])
    with pytest.raises(quillon.ArgumentError, match=r"tree file .*t\.tree holds objects; only a new, empty tree"):
        tree.build(data, pack="str")
    assert len(tree) == 3 and tree.check() == []
