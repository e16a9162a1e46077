"""The module against the program quillon: the same I/O for the same queries on the same
tree with no cache, the same answers, the same tree file from the same data."""
import numpy as np
import pytest

import quillon
from conftest import program_ids, random_boxes, run_program, write_records

# dimension, block length, objects, extent of the space (squared distances beyond 1e20
# in the largest: no distance is "never")
TREES = [(2, 256, 2000, 1e3), (3, 512, 1500, 1e3), (2, 1024, 4000, 1e3), (2, 256, 2000, 1e12)]
TREE_IDS = ["d%d-L%d-n%d-space%g" % t for t in TREES]


@pytest.fixture(params=TREES, ids=TREE_IDS)
def program_tree(request, tmp_path):
    """A tree built by the program's build mode: (path, dimension, boxes)."""
    d, block_length, n, space = request.param
    boxes = random_boxes(seed=n + d, n=n, d=d, space=space, max_side=space / 30)
    data = write_records(tmp_path / "data.txt", range(1, n + 1), boxes)
    tree_path = tmp_path / "program.tree"
    run_program("build", data, tree_path, "--dim", d, "--block-length", block_length)
    return tree_path, d, boxes


def test_range_io_equals_the_range_mode(program_tree, tmp_path):
    tree_path, d, boxes = program_tree
    space = boxes.max()
    rng = np.random.default_rng(d)
    lows = rng.uniform(0, space, (40, d))
    windows = np.empty((40, 2 * d), np.float32)
    windows[:, 0::2], windows[:, 1::2] = lows, lows + rng.uniform(0, space / 5, (40, d))
    rows = run_program("range", tree_path, write_records(tmp_path / "w.txt", range(1, 41), windows), "--ids")
    with quillon.Tree.open(tree_path, interleaved=False) as tree:
        found, io = tree.range_many(windows)
        assert tree.io == sum(int(r["io"]) for r in rows)
    assert io.tolist() == [int(r["io"]) for r in rows]
    assert [ids.tolist() for ids in found] == [program_ids(r["ids"]) for r in rows]


@pytest.mark.parametrize("search,heap", [("bf", None), ("bf", 4), ("df", None), ("hb", None), ("hb", 400)])
def test_knn_io_equals_the_knn_mode(program_tree, tmp_path, search, heap):
    tree_path, d, boxes = program_tree
    points = np.random.default_rng(7).uniform(0, boxes.max(), (25, d)).astype(np.float32)
    args = ["knn", tree_path, write_records(tmp_path / "p.txt", range(1, 26), points), "--k", 30, "--search", search]
    rows = run_program(*args, *(["--heap", heap] if heap else []))
    with quillon.Tree.open(tree_path, interleaved=False) as tree:
        ids, _, io = tree.knn_many(points, 30, search=search, heap=heap)
    assert io.tolist() == [int(r["io"]) for r in rows]
    assert ids.tolist() == [program_ids(r["ids"]) for r in rows]


def test_the_tree_file_equals_the_program_build(tmp_path):
    """insert_many and build() make the very file the program's build makes from the same
    records, whatever the cache; so do stats() and check() report the same tree."""
    d, block_length, n = 2, 256, 3000
    boxes = random_boxes(seed=99, n=n, d=d)
    ids = np.arange(n, 0, -1)  # identifiers need not follow the row order
    data = write_records(tmp_path / "data.txt", ids, boxes)
    run_program("build", data, tmp_path / "program.tree", "--block-length", block_length)
    expected = (tmp_path / "program.tree").read_bytes()

    with quillon.Tree.create(tmp_path / "many.tree", d, block_length=block_length, interleaved=False) as tree:
        assert tree.insert_many(ids, boxes) == n
    with quillon.Tree.create(tmp_path / "file.tree", d, block_length=block_length, cache_blocks=0, interleaved=False) as tree:
        assert tree.build(data) == n
    assert (tmp_path / "many.tree").read_bytes() == expected
    assert (tmp_path / "file.tree").read_bytes() == expected

    figures = {r["name"]: r["value"] for r in run_program("stats", tmp_path / "program.tree")}
    with quillon.Tree.open(tmp_path / "many.tree", interleaved=False) as tree:
        stats = tree.stats()
        assert tree.check() == []
    for name, key in [("dimension", "dimension"), ("block_length", "block_length"), ("capacity", "capacity"),
                      ("data_count", "data_count"), ("data_node_count", "data_nodes"),
                      ("internal_node_count", "internal_nodes"), ("root", "root"), ("height", "height")]:
        assert stats[key] == int(figures[name]), name
    for level in range(stats["height"]):
        assert stats["nodes_per_level"][level] == int(figures["level_%d_nodes" % level])
        assert stats["entries_per_level"][level] == int(figures["level_%d_entries" % level])
        assert "%.2f" % (100 * stats["fill_per_level"][level]) == figures["level_%d_fill_percent" % level]


def test_module_version_is_the_programs():
    import subprocess
    from conftest import PROGRAM
    shown = subprocess.run([PROGRAM, "--version"], capture_output=True, text=True, check=True).stdout
    assert shown.split()[:2] == ["quillon", quillon.__version__]


def test_knn_takes_the_largest_k_the_program_takes(tmp_path):
    """One bound for k in both: the largest the program's --k takes is the module's too,
    and one more is refused by both, each naming the bound."""
    import subprocess
    from conftest import PROGRAM
    boxes = random_boxes(seed=3, n=50, d=2)
    with quillon.Tree.create(tmp_path / "t.tree", 2, interleaved=False) as tree:
        tree.insert_many(np.arange(1, 51), boxes)
    points = write_records(tmp_path / "p.txt", [1], np.zeros((1, 2), np.float32))
    largest = 1000000
    rows = run_program("knn", tmp_path / "t.tree", points, "--k", largest)
    with quillon.Tree.open(tmp_path / "t.tree", interleaved=False) as tree:
        ids, _, io = tree.knn([0, 0], largest)
        assert ids.tolist() == program_ids(rows[0]["ids"]) and io == int(rows[0]["io"])
        with pytest.raises(quillon.ArgumentError, match=r"^k = 1000001 is beyond the largest a search takes \(1000000\)$"):
            tree.knn([0, 0], largest + 1)
    refused = subprocess.run([PROGRAM, "knn", str(tmp_path / "t.tree"), str(points), "--k", str(largest + 1)],
                             capture_output=True, text=True)
    assert refused.returncode != 0 and "1000000" in refused.stderr, refused.stderr
