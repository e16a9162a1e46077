"""The partitioned index on Dask: on a LocalCluster of worker processes (loopback only,
started and stopped here) it answers as one tree over all the objects and as brute
force, refuses damaged partitions by name, and survives a worker killed mid-batch."""
import functools
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import quillon
from conftest import PROGRAM, brute_distances, brute_range, interleave, random_boxes, write_records

pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import quillon.dask as qd  # noqa: E402

WORKERS = 3
# The boxes of these tests are in the tree files' order (low0, high0, ...).
build = functools.partial(qd.PartitionedIndex.build, interleaved=False)
reopen = functools.partial(qd.PartitionedIndex.open, interleaved=False)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", silence_logs=50) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def data_set(kind, n=2500, seed=7):
    """(ids, boxes): uniform, Gaussian or clustered 2-d boxes, a few of them large enough
    to reach across many tiles."""
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        lows = rng.uniform(0, 1000, (n, 2))
    elif kind == "gaussian":
        lows = rng.normal(500, 120, (n, 2))
    else:
        centres = rng.uniform(0, 1000, (6, 2))
        lows = centres[rng.integers(0, 6, n)] + rng.normal(0, 15, (n, 2))
    sides = rng.uniform(0, 12, (n, 2))
    sides[rng.choice(n, 8, replace=False)] = 400  # across tiles
    lows = lows.astype(np.float32)
    boxes = interleave(lows, (lows + sides).astype(np.float32))
    ids = rng.permutation(n).astype(np.int64) + 1
    return ids, boxes


def windows_and_points(boxes, seed=3, n=200):
    rng = np.random.default_rng(seed)
    lo, hi = boxes[:, 0::2].min(axis=0), boxes[:, 1::2].max(axis=0)
    corners = rng.uniform(lo, hi, (n, 2)).astype(np.float32)
    windows = interleave(corners, (corners + rng.uniform(0, 80, (n, 2))).astype(np.float32))
    # Points inside boxes give ties at distance 0; grid points give exact ties elsewhere.
    points = np.concatenate([rng.uniform(lo, hi, (n, 2)), np.round(rng.uniform(lo, hi, (20, 2)))]).astype(np.float32)
    return windows, points


def one_tree(path, ids, boxes, method="str", block_length=256):
    with quillon.Tree.create(path, dim=boxes.shape[1] // 2, block_length=block_length, interleaved=False) as tree:
        if method == "insert":
            tree.insert_many(ids, boxes)
        else:
            tree.insert_many(ids, boxes, pack=method)
    return quillon.Tree.open(path, interleaved=False)


def assert_knn_like_one_tree(got, expected, ids, boxes, points, k):
    """The same distances as one tree, ids that carry them, and the same ids wherever the
    distances do not tie."""
    got_ids, got_distances, _ = got
    tree_ids, tree_distances, _ = expected
    np.testing.assert_array_equal(got_distances, tree_distances)
    by_id = dict(zip(ids.tolist(), range(len(ids))))
    for q, point in enumerate(points):
        exact = brute_distances(boxes, point)
        filled = got_ids[q] >= 0
        rows = [by_id[i] for i in got_ids[q][filled]]
        assert len(set(rows)) == len(rows)
        np.testing.assert_allclose(exact[rows], got_distances[q][filled], rtol=1e-5, atol=1e-3)
        np.testing.assert_allclose(np.sort(exact)[: filled.sum()], got_distances[q][filled], rtol=1e-5, atol=1e-3)
        # A distance no other object shares decides its place alone: the same id there.
        stored = qd._mindist_sq(point[None, :], boxes)[0]
        untied = np.array([(stored == v).sum() == 1 for v in got_distances[q]])
        np.testing.assert_array_equal(got_ids[q][untied], tree_ids[q][untied])


def sorted_pairs(ids_a, ids_b):
    order = np.lexsort((ids_b, ids_a))
    return np.asarray(ids_a)[order].tolist(), np.asarray(ids_b)[order].tolist()


def brute_join(ids_a, boxes_a, ids_b, boxes_b):
    """The pairs whose boxes meet (closed intervals), sorted."""
    meet = np.ones((len(boxes_a), len(boxes_b)), bool)
    for i in range(boxes_a.shape[1] // 2):
        meet &= (boxes_a[:, None, 2 * i] <= boxes_b[None, :, 2 * i + 1])
        meet &= (boxes_b[None, :, 2 * i] <= boxes_a[:, None, 2 * i + 1])
    rows, cols = np.nonzero(meet)
    return sorted_pairs(ids_a[rows], ids_b[cols])


@pytest.mark.parametrize("kind", ["uniform", "gaussian", "clustered"])
def test_answers_are_those_of_one_tree_and_of_brute_force(client, tmp_path, monkeypatch, kind):
    # Small tasks, so that every batch is cut into several and merged in order; more
    # tasks than workers where the queries' bytes call for it.
    monkeypatch.setattr(qd, "LEAST_WINDOWS_PER_TASK", 16)
    monkeypatch.setattr(qd, "LEAST_POINTS_PER_TASK", 16)
    monkeypatch.setattr(qd, "TASK_BYTES", 400)
    monkeypatch.setattr(qd, "WINDOW_BLOCK", 7)  # in this process (threads): tasks in blocks
    ids, boxes = data_set(kind)
    index = build((ids, boxes), tmp_path / "parts", partitions=7, block_length=256,
                                      client=client)
    tree = one_tree(tmp_path / "one.tree", ids, boxes)
    windows, points = windows_and_points(boxes)

    found, io = index.range_many(windows)
    expected, _ = tree.range_many(windows)
    for window, got, want in zip(windows, found, expected):
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(got, np.sort(ids[brute_range(boxes, window)]))
    assert len(io) == len(windows) and (io > 0).any()
    # The same answers as (window, id) pairs, as Tree.query gives them.
    pairs, pairs_io = index.query(windows, with_io=True)
    np.testing.assert_array_equal(pairs, tree.query(windows))
    np.testing.assert_array_equal(pairs_io, io)

    for k in (1, 10):
        assert_knn_like_one_tree(index.knn_many(points, k), tree.knn_many(points, k), ids, boxes, points, k)

    # Joined with another index of other data, and with itself, as the trees join.
    other_ids, other_boxes = data_set("uniform", n=1500, seed=11)
    other = build((other_ids, other_boxes), tmp_path / "other", partitions=4, block_length=256,
                                      client=client)
    other_tree = one_tree(tmp_path / "other.tree", other_ids, other_boxes)
    ids_a, ids_b, io_a, io_b = index.join(other)
    assert (ids_a.tolist(), ids_b.tolist()) == brute_join(ids, boxes, other_ids, other_boxes)
    assert (ids_a.tolist(), ids_b.tolist()) == sorted_pairs(*tree.join(other_tree)[:2])
    assert len(ids_a) > 0 and io_a > 0 and io_b > 0
    for within in (0.5, 7.25):
        ids_a, ids_b, _, _ = index.join(other, within=within)
        assert (ids_a.tolist(), ids_b.tolist()) == sorted_pairs(*tree.join(other_tree, within=within)[:2])
    ids_a, ids_b, io_a, io_b = index.join(index)
    assert (ids_a.tolist(), ids_b.tolist()) == sorted_pairs(*tree.join(tree)[:2])
    assert (ids_a < ids_b).all() and io_a > 0 and io_b == 0

    # The same answers and I/O from the threads of this process, on the index reopened,
    # and through the scheduler's address.
    through_address = reopen(tmp_path / "parts", client=client.scheduler.address)
    assert [list(a) for a in through_address.range_many(windows)[0]] == [list(a) for a in found]
    through_address.client.close()
    again = reopen(tmp_path / "parts", client="threads")
    assert [list(a) for a in again.range_many(windows)[0]] == [list(a) for a in found]
    np.testing.assert_array_equal(again.range_many(windows)[1], io)
    np.testing.assert_array_equal(again.query(windows), pairs)
    for a, b in zip(again.knn_many(points, 10), index.knn_many(points, 10)):
        np.testing.assert_array_equal(a, b)


def test_one_partition_is_one_tree_ties_and_all(tmp_path):
    ids, boxes = data_set("clustered", n=800)
    index = build((ids, boxes), tmp_path / "parts", partitions=1, block_length=256,
                                      client="threads")
    tree = one_tree(tmp_path / "one.tree", ids, boxes)
    assert (tmp_path / "parts" / "part-00000.tree").read_bytes() == (tmp_path / "one.tree").read_bytes()
    windows, points = windows_and_points(boxes, n=50)
    for a, b in zip(index.knn_many(points, 12), tree.knn_many(points, 12)):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(index.range_many(windows)[1], tree.range_many(windows)[1])


def test_equal_distances_across_partitions_rank_the_nearer_cover_first(tmp_path):
    # Two tiles split between a (id 13, left) and b (id 14, right), both at distance 1 from
    # the point (15, 0). The covers are as near to it, so the earlier partition's a comes
    # first; once a far box (15, 100) widens the right cover to reach the point, b does.
    left = [[x, x + 1, 0, 1] for x in range(0, 12)] + [[13, 14, 0, 1]]
    right = [[16, 17, 0, 1]] + [[x, x + 1, 0, 1] for x in range(18, 29)] + [[16, 17, 400, 401]]
    for extra, expected in (([], [13, 14]), ([[15, 15.2, 100, 101]], [14, 13])):
        boxes = np.array(left + right + extra, np.float32)
        ids = np.arange(1, len(boxes) + 1)
        folder = tmp_path / ("parts%d" % len(extra))
        index = build((ids, boxes), folder, partitions=2, client="threads")
        covers = [p["cover"] for p in index.partitions]
        assert covers[0][1] == 14 and covers[1][0] == (15 if extra else 16)
        found, distances, _ = index.knn_many([[15, 0]], 2)
        assert found[0].tolist() == expected and distances[0].tolist() == [1, 1]


def test_an_empty_partition_and_a_k_larger_than_any_partition(client, tmp_path):
    # 40 objects of one centre and 9 others: the tiles cut between equal centres stay empty.
    boxes = np.array([[5, 7, 5, 7]] * 40 + [[x, x + 1, 50, 51] for x in range(9)], np.float32)
    ids = np.arange(100, 100 + len(boxes))
    index = build((ids, boxes), tmp_path / "parts", partitions=6, client=client)
    counts = [p["count"] for p in index.partitions]
    assert 0 in counts and sum(counts) == len(boxes) and len(index) == len(boxes)
    empty = counts.index(0)
    assert index.partitions[empty]["cover"] is None
    assert quillon.Tree.open(index.path_of(empty)).data_count == 0

    found, _ = index.range_many([[0, 100, 0, 100], [200, 300, 200, 300]])
    assert found[0].tolist() == ids.tolist() and found[1].tolist() == []
    pairs = index.query([[200, 300, 200, 300], [0, 100, 0, 100]])
    assert pairs.tolist() == [[1] * len(ids), ids.tolist()]
    for none in (index.query(np.empty((0, 4))), index.query([[200, 300, 200, 300]])):
        assert none.shape == (2, 0) and none.dtype == np.int64
    assert index.range_many(np.empty((0, 4)))[0] == []
    k = 45
    assert max(counts) < k
    got, distances, io = index.knn_many([[6, 52], [0, 0]], k)
    tree = one_tree(tmp_path / "one.tree", ids, boxes)
    np.testing.assert_array_equal(distances, tree.knn_many([[6, 52], [0, 0]], k)[1])
    got, distances, _ = index.knn_many([[6, 52]], 60)
    assert got[0][-11:].tolist() == [-1] * 11 and np.isinf(distances[0][-11:]).all()
    assert sorted(got[0][:49].tolist()) == ids.tolist()


def test_an_object_reaching_across_tiles_is_found_from_every_tile_it_meets(client, tmp_path):
    # Two groups far apart and one long box (id 21) from the one to the other.
    boxes = np.array([[x, x + 1, 0, 1] for x in range(10)] + [[x, x + 1, 0, 1] for x in range(900, 910)]
                     + [[0, 905.5, 3, 4]], np.float32)
    ids = np.arange(1, len(boxes) + 1)
    index = build((ids, boxes), tmp_path / "parts", partitions=2, client=client)
    holder, other = sorted(index.partitions, key=lambda p: p["cover"][1] - p["cover"][0], reverse=True)
    assert holder["cover"][0:2] == [0, 910] and holder["tile"][0] > 0  # the cover reaches beyond the tile
    windows = np.array([[4, 5, 3, 3], [902, 903, 3, 3], [4, 905, 0, 0], [906, 907, 3, 4]], np.float32)
    found, _ = index.range_many(windows)
    for window, got in zip(windows, found):
        assert got.tolist() == sorted(ids[brute_range(boxes, window)].tolist())
    assert found[0].tolist() == [21] and found[3].tolist() == []
    got, distances, _ = index.knn_many([[4.5, 3.5], [903, 3.5]], 1)
    assert got[:, 0].tolist() == [21, 21] and distances[:, 0].tolist() == [0, 0]


def test_every_kind_of_input_builds_the_same_index(client, tmp_path, monkeypatch):
    monkeypatch.setattr(qd, "CHUNK_ROWS", 100)  # in-memory input split by tile in threads
    dd = pytest.importorskip("dask.dataframe")
    da = pytest.importorskip("dask.array")
    boxes = random_boxes(seed=5, n=1500, d=3, space=100, max_side=4)
    ids = np.arange(1, 1501)
    table = np.column_stack([ids.astype(np.float64), boxes])
    files = [write_records(tmp_path / ("%d.txt" % i), ids[i::3], boxes[i::3]) for i in range(3)]
    order = np.concatenate([np.arange(i, 1500, 3) for i in range(3)])  # the files' objects, in file order
    inputs = {
        "pair": (ids[order], boxes[order]),
        "table": table[order],
        "dask array": da.from_array(table[order], chunks=(400, 7)),
        "dask dataframe": dd.from_pandas(__import__("pandas").DataFrame(table[order]), npartitions=3),
        "files": [str(f) for f in files],
        "interleaved pair": (ids[order], np.concatenate([boxes[order][:, 0::2], boxes[order][:, 1::2]], axis=1)),
    }
    sums = {}
    for name, given in inputs.items():
        folder = tmp_path / name.replace(" ", "-")
        qd.PartitionedIndex.build(given, folder, partitions=5, method="hilbert", client=client,
                                  interleaved=name.startswith("interleaved"))
        manifest = json.loads((folder / "manifest.json").read_text())
        assert manifest["dimension"] == 3 and manifest["method"] == "hilbert" and manifest["count"] == 1500
        assert sorted(os.listdir(folder)) == ["manifest.json"] + ["part-%05d.tree" % i for i in range(5)]
        sums[name] = [p["sha256"] for p in manifest["partitions"]]
    assert all(s == sums["pair"] for s in sums.values()), sums
    # By default an index takes its windows as Tree does, min0, min1, ..., max0, max1, ...
    window = np.array([[10, 40, 20, 60, 5, 90]], np.float32)  # low0, high0, ... of 3 dimensions
    per_dimension = reopen(tmp_path / "pair", client="threads").range_many(window)[0][0]
    default = qd.PartitionedIndex.open(tmp_path / "pair", client="threads")
    assert default.range_many(window[:, [0, 2, 4, 1, 3, 5]])[0][0].tolist() == per_dimension.tolist()
    assert per_dimension.tolist() == sorted(ids[brute_range(boxes, window[0])].tolist()) and len(per_dimension)


def test_the_manifest_lists_each_partition(tmp_path):
    ids, boxes = data_set("uniform", n=600)
    folder = tmp_path / "parts"
    build((ids, boxes), folder, partitions=4, method="insert", block_length=512,
                              client="threads")
    manifest = json.loads((folder / "manifest.json").read_text())
    assert {k: manifest[k] for k in ("format", "version", "dimension", "block_length", "method", "count")} == {
        "format": "quillon-partitioned-index", "version": 1, "dimension": 2, "block_length": 512,
        "method": "insert", "count": 600}
    assert sorted(os.listdir(folder)) == ["manifest.json"] + ["part-%05d.tree" % i for i in range(4)]
    for i, p in enumerate(manifest["partitions"]):
        tree = quillon.Tree.open(folder / p["file"], interleaved=False)
        assert tree.data_count == p["count"] and tree.block_length == 512 and tree.check() == []
        assert p["bytes"] == os.path.getsize(folder / p["file"])
        held = np.flatnonzero(np.isin(ids, tree.range([-1e30, 1e30, -1e30, 1e30])[0]))
        assert p["cover"] == [float(boxes[held, 0].min()), float(boxes[held, 1].max()),
                              float(boxes[held, 2].min()), float(boxes[held, 3].max())]
        centres = (boxes[held, 0::2].astype(np.float64) + boxes[held, 1::2]) / 2
        for axis in range(2):
            low, high = p["tile"][2 * axis], p["tile"][2 * axis + 1]
            assert low is None or (centres[:, axis] >= low).all()
            assert high is None or (centres[:, axis] < high).all()


@pytest.mark.parametrize("d,partitions", [(1, 7), (2, 32), (3, 5), (3, 64), (4, 17), (2, 1)])
def test_every_object_goes_to_the_tile_holding_its_centre_in_input_order(monkeypatch, d, partitions):
    # 3 dimensions in 5 tiles leave a tile whole a level above the last cut; many
    # threads' ranges of rows (CHUNK_ROWS) join tile by tile; equal centres tie cuts.
    monkeypatch.setattr(qd, "CHUNK_ROWS", 997)
    boxes = random_boxes(seed=d * 100 + partitions, n=6000, d=d, space=100, max_side=3)
    boxes[:500] = boxes[0]
    sample = qd._centres(boxes[qd._sample_rows(len(boxes), 2000, 0)])
    cuts = qd._str_cuts(sample, partitions, 0, d)
    tiles = qd._tiles_of(cuts, d)
    order, ends = qd._tile_order(boxes, cuts, partitions)
    centres = qd._centres(boxes)
    starts = np.concatenate([[0], ends[:-1]])
    assert sorted(order.tolist()) == list(range(len(boxes))) and ends[-1] == len(boxes)
    for tile, lo, hi in zip(tiles, starts, ends):
        rows = order[lo:hi]
        assert (np.diff(rows) > 0).all()  # input order within the tile
        for axis in range(d):
            low, high = tile[2 * axis], tile[2 * axis + 1]
            assert low is None or (centres[rows, axis] >= low).all()
            assert high is None or (centres[rows, axis] < high).all()


def test_a_partition_is_synced_before_its_name_and_every_name_before_the_manifest(tmp_path, monkeypatch):
    events = []
    real_fsync, real_replace = os.fsync, os.replace
    monkeypatch.setattr(os, "fsync", lambda fd: (events.append(("sync", os.readlink("/proc/self/fd/%d" % fd))),
                                                 real_fsync(fd))[1])
    monkeypatch.setattr(os, "replace", lambda a, b: (events.append(("name", str(a), str(b))), real_replace(a, b))[1])
    ids, boxes = data_set("uniform", n=900)
    folder = str(tmp_path / "parts")
    build((ids, boxes), folder, partitions=3, client="threads")
    named = [e for e in events if e[0] == "name"]
    assert sorted(os.path.basename(e[2]) for e in named[:-1]) == ["part-%05d.tree" % i for i in range(3)]
    assert os.path.basename(named[-1][2]) == "manifest.json"
    for _, temp, target in named:  # every file's bytes on the disk before its name
        assert ("sync", temp) in events[: events.index(("name", temp, target))]
    # and every partition's name before the manifest's
    assert ("sync", folder) in events[events.index(named[-2]) : events.index(named[-1])]


def test_rows_staged_for_the_workers_come_back_in_tile_order(tmp_path):
    ids, boxes = data_set("uniform", n=300)
    order = np.random.default_rng(1).permutation(len(ids))
    path = tmp_path / ".input-x.tmp"
    qd._stage(str(path), ids, boxes, order)
    got_ids, got_boxes = qd._staged_rows(str(path), len(ids), 2, 40, 260)
    np.testing.assert_array_equal(got_ids, ids[order[40:260]])
    np.testing.assert_array_equal(got_boxes, boxes[order[40:260]])
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 1)
    with pytest.raises(quillon.FileError, match=r"\.input-x\.tmp ends before row 300: the rows staged for the "
                       "build were cut short"):
        qd._staged_rows(str(path), len(ids), 2, 200, 300)


def damage(path, offset=None):
    data = bytearray(path.read_bytes())
    offset = len(data) // 2 if offset is None else offset
    data[offset] ^= 0xFF
    path.write_bytes(bytes(data))


def test_a_missing_or_changed_partition_is_refused_by_name(client, tmp_path):
    ids, boxes = data_set("uniform", n=1200)
    folder = tmp_path / "parts"
    build((ids, boxes), folder, partitions=4, block_length=256, client=client)
    part = folder / "part-00002.tree"
    saved = part.read_bytes()

    damage(part)
    with pytest.raises(quillon.CorruptFileError, match="partition part-00002.tree: differs from the file"):
        reopen(folder, client=client)
    part.write_bytes(saved + b"\0")
    with pytest.raises(quillon.CorruptFileError, match="partition part-00002.tree: is %d bytes long, the manifest "
                       "says %d" % (len(saved) + 1, len(saved))):
        reopen(folder, client=client, verify=False)
    part.unlink()
    with pytest.raises(quillon.FileError, match="partition part-00002.tree: .*part-00002.tree is missing"):
        reopen(folder, client=client)

    # Damaged after opening: the worker's task fails with the tree's own error, named.
    part.write_bytes(saved)
    index = reopen(folder, client=client)
    with open(part, "r+b") as f:  # every node block beyond the root's turned to garbage
        f.seek(2 * 256)
        f.write(b"\xff" * (len(saved) - 2 * 256))
    windows = np.array([[-1e9, 1e9, -1e9, 1e9]], np.float32)
    with pytest.raises(quillon.CorruptFileError, match=r"^partition part-00002.tree: .*part-00002.tree"):
        index.range_many(windows)
    with pytest.raises(quillon.CorruptFileError, match=r"^partition part-00002.tree: "):
        index.knn_many(np.array([[500, 500]] * 4, np.float32), 2000)
    with pytest.raises(quillon.CorruptFileError, match=r"^partition part-0000\d.tree.*: .*part-00002.tree"):
        index.join(index)


def open_on_workers(client, folder):
    """How many trees of folder's partitions the workers keep open."""
    prefix = os.path.join(str(folder), "")
    return sum(client.run(lambda: sum(p.startswith(prefix) for p in qd._open_trees._trees)).values())


def writer_refused(path):
    """Whether another process holds path: a writer in a process of its own is refused."""
    code = "import quillon\ntry:\n quillon.Tree.open(%r, readonly=False).close()\nexcept quillon.FileError as e:\n print(e)\n" % str(path)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    assert done.returncode == 0, done.stderr
    return "in use by another process" in done.stdout


def test_workers_keep_partitions_open_but_never_answer_from_a_file_that_changed(client, tmp_path):
    folder = tmp_path / "parts"
    ids, boxes = data_set("uniform", n=1200)
    index = build((ids, boxes), folder, partitions=4, block_length=256, client=client)
    windows, points = windows_and_points(boxes, n=120)
    first = index.range_many(windows), index.knn_many(points, 5)
    assert open_on_workers(client, folder) >= 4
    joined = index.join(index)  # from the same open trees: the same pairs and reads as a fresh open
    assert [np.asarray(a).tolist() for a in index.join(index)] == [np.asarray(a).tolist() for a in joined]
    second = index.range_many(windows), index.knn_many(points, 5)  # from the open trees: the same reads
    assert [a.tolist() for a in first[0][0]] == [a.tolist() for a in second[0][0]]
    np.testing.assert_array_equal(first[0][1], second[0][1])
    for a, b in zip(first[1], second[1]):
        np.testing.assert_array_equal(a, b)

    # The folder removed and built again from other objects: the same paths, other files.
    import shutil
    shutil.rmtree(folder)
    other_ids, other_boxes = data_set("gaussian", n=1000, seed=12)
    build((other_ids, other_boxes), folder, partitions=4, block_length=256, client=client)
    index = reopen(folder, client=client)
    tree = one_tree(tmp_path / "one.tree", other_ids, other_boxes)
    found, io = index.range_many(windows)
    expected, _ = tree.range_many(windows)
    assert [a.tolist() for a in found] == [a.tolist() for a in expected]
    np.testing.assert_array_equal(index.knn_many(points, 5)[1], tree.knn_many(points, 5)[1])
    assert [a.tolist() for a in index.join(index)[:2]] == list(sorted_pairs(*tree.join(tree)[:2]))

    # An open tree keeps its reader's lock: a writer is refused until release() closes them.
    part = folder / "part-00001.tree"
    assert writer_refused(part)
    assert index.release() >= 4 and open_on_workers(client, folder) == 0
    assert not writer_refused(part)
    np.testing.assert_array_equal(index.range_many(windows)[1], io)  # opened again

    # Changed in place, same length: the workers open it again and find the damage.
    saved = part.read_bytes()
    with open(part, "r+b") as f:
        f.seek(2 * 256)
        f.write(b"\xff" * (len(saved) - 2 * 256))
    with pytest.raises(quillon.CorruptFileError, match=r"^partition part-00001.tree: "):
        index.range_many([[-1e9, 1e9, -1e9, 1e9]])


def test_a_tree_unused_for_long_is_closed(tmp_path, monkeypatch):
    ids, boxes = data_set("clustered", n=600)
    index = build((ids, boxes), tmp_path / "parts", partitions=2, block_length=256, client="threads")
    index.range_many([[-1e9, 1e9, -1e9, 1e9]])
    part = tmp_path / "parts" / "part-00000.tree"
    assert writer_refused(part)
    monkeypatch.setattr(qd, "OPEN_TREE_IDLE_SECONDS", 0.0)
    qd._open_trees._close_idle()
    assert not writer_refused(part)


def program(*args):
    done = subprocess.run([PROGRAM, *map(str, args)], capture_output=True, text=True)
    return done.returncode, [line.split("\t") for line in done.stdout.splitlines()], done.stderr


def test_the_program_checks_and_counts_a_partitioned_folder(tmp_path):
    ids, boxes = data_set("gaussian", n=900)
    folder = tmp_path / "parts"
    index = build((ids, boxes), folder, partitions=3, block_length=256, client="threads")
    status, rows, _ = program("check", folder)
    assert status == 0 and rows[0] == ["status", "detail"]
    assert [r[1].split(":")[0] for r in rows[1:4]] == ["part-00000.tree", "part-00001.tree", "part-00002.tree"]
    assert rows[4:6] == [["ok", "partitions 3"], ["ok", "data_count 900"]]
    status, rows, _ = program("stats", folder)
    assert status == 0 and rows[0][:2] == ["partition", "data_count"]
    assert [int(r[1]) for r in rows[1:4]] == [p["count"] for p in index.partitions]
    assert rows[4][:2] == ["total", "900"] and rows[4][5] == "0"

    damage(folder / "part-00001.tree")
    (folder / "part-00002.tree").unlink()
    status, rows, _ = program("check", folder)
    assert status == 1
    assert rows[2] == ["problem", "part-00001.tree: differs from the file the index was built with "
                                  "(its checksum changed)"]
    assert rows[3] == ["problem", "part-00002.tree: %s is missing" % (folder / "part-00002.tree")]
    assert len(rows) == 4  # no totals
    (folder / "manifest.json").unlink()
    status, rows, err = program("check", folder)
    assert (status, rows) == (1, [])
    assert err.strip() == "quillon check: %s: no manifest.json: not a partitioned index, or its build did not " \
        "finish" % folder


def test_no_manifest_no_index(tmp_path):
    folder = tmp_path / "parts"
    folder.mkdir()
    with pytest.raises(quillon.FileError, match="has no manifest.json: not a partitioned index, or its build "
                       "did not finish"):
        reopen(folder)
    (folder / "manifest.json").write_text('{"format": "quillon-partitioned-index", "version": 7}')
    with pytest.raises(quillon.CorruptFileError, match="format version 7; this quillon reads version 1"):
        reopen(folder)
    (folder / "manifest.json").write_text("{")
    with pytest.raises(quillon.CorruptFileError, match="manifest.json is not valid JSON"):
        reopen(folder)


BAD_BUILDS = [
    (dict(partitions=0), quillon.ArgumentError, r"partitions must lie in 1 \.\. 99999, not 0"),
    (dict(partitions=2.5), quillon.ArgumentError, "partitions must be a whole number"),
    (dict(method="rstar"), quillon.ArgumentError, 'method must be "str", "hilbert" or "insert"'),
    (dict(block_length=100), quillon.ArgumentError, "block_length 100 with 2 dimensions gives fewer than 5"),
    (dict(dim=3), quillon.ArgumentError, "the boxes have 2 dimensions, not dim=3"),
    (dict(client="processes"), quillon.ArgumentError, 'client must be a distributed Client, a scheduler address'),
]


@pytest.mark.parametrize("options,kind,message", BAD_BUILDS)
def test_a_build_it_cannot_make_writes_nothing(tmp_path, options, kind, message):
    ids, boxes = data_set("uniform", n=50)
    with pytest.raises(kind, match=message):
        build((ids, boxes), tmp_path / "parts", **dict(dict(client="threads"), **options))
    assert not (tmp_path / "parts").exists() or os.listdir(tmp_path / "parts") == []


@pytest.mark.parametrize("row,message", [
    ([5, 4, 0, 1], "boxes: row 3: low exceeds high in dimension 0"),
    ([0, 1, 0, np.nan], "boxes: row 3: the box holds a value that is not a finite number"),
    ([0, 1, -np.inf, 1], "boxes: row 3: the box holds a value that is not a finite number"),
    ([0, 1, 0, np.inf], "boxes: row 3: the box holds a value that is not a finite number"),
    (2**31, "boxes: row 3: the id 2147483648 is outside the 32-bit range"),
    (-(2**31) - 1, "boxes: row 3: the id -2147483649 is outside the 32-bit range"),
])
def test_a_bad_object_is_named_and_nothing_is_built(tmp_path, row, message):
    ids, boxes = data_set("uniform", n=50)
    if isinstance(row, list):
        boxes[3] = row
    else:
        ids[3] = row
    with pytest.raises(quillon.ArgumentError, match=message):
        build((ids, boxes), tmp_path / "parts", client="threads")
    assert os.listdir(tmp_path / "parts") == []
    # In a data-set file, the same record is named with the file.
    data = write_records(tmp_path / "data.txt", ids, boxes)
    with pytest.raises(quillon.CorruptFileError, match="data.txt: row 3: "):
        build([str(data)], tmp_path / "from-file", client="threads")
    assert os.listdir(tmp_path / "from-file") == []


def test_a_build_that_fails_in_one_partition_leaves_nothing(tmp_path, monkeypatch):
    real = quillon.Tree

    class FailingTree:
        @staticmethod
        def create(path, **kwargs):
            if "part-00002" in str(path):
                raise quillon.FileError("cannot write tree file %s: No space left on device" % path)
            return real.create(path, **kwargs)

    monkeypatch.setattr(qd, "Tree", FailingTree)
    ids, boxes = data_set("uniform", n=400)
    with pytest.raises(quillon.FileError, match=r"^partition part-00002.tree: cannot write tree file .*No space left"):
        build((ids, boxes), tmp_path / "parts", partitions=4, client="threads")
    assert os.listdir(tmp_path / "parts") == []


def test_rows_staged_for_the_workers_that_cannot_be_written_are_a_file_error(tmp_path):
    ids, boxes = data_set("uniform", n=50)
    path = tmp_path / "gone" / ".input-x.tmp"
    with pytest.raises(quillon.FileError, match=r"^cannot write .*/gone/\.input-x\.tmp: No such file or directory$"):
        qd._stage(str(path), ids, boxes, np.arange(len(ids)))


def test_rows_that_cannot_be_staged_while_the_first_partitions_build_leave_nothing(client, tmp_path, monkeypatch):
    # 8 partitions on 3 workers go out in two waves; the disk fills while the client
    # writes the second wave's rows, when the first wave's partitions may be built.
    monkeypatch.setattr(qd, "CHUNK_ROWS", 100)
    ids, boxes = data_set("uniform", n=1200)
    real = os.pwrite

    def pwrite(fd, data, offset):
        if 8 * 700 <= offset < 8 * len(ids):  # the ids of rows past the first wave's
            raise OSError(28, "No space left on device")
        return real(fd, data, offset)

    monkeypatch.setattr(os, "pwrite", pwrite)
    with pytest.raises(quillon.FileError, match=r"^cannot write .*/parts/\.input-\w+\.tmp: No space left on device$"):
        build((ids, boxes), tmp_path / "parts", partitions=8, client=client)
    assert os.listdir(tmp_path / "parts") == []


def test_a_folder_holding_an_index_is_refused(tmp_path):
    ids, boxes = data_set("uniform", n=50)
    build((ids, boxes), tmp_path / "parts", partitions=2, client="threads")
    before = {f: os.path.getmtime(tmp_path / "parts" / f) for f in os.listdir(tmp_path / "parts")}
    with pytest.raises(quillon.FileError, match="already holds a partitioned index"):
        build((ids, boxes), tmp_path / "parts", partitions=2, client="threads")
    assert {f: os.path.getmtime(tmp_path / "parts" / f) for f in os.listdir(tmp_path / "parts")} == before
    os.unlink(tmp_path / "parts" / "manifest.json")
    with pytest.raises(quillon.FileError, match="holds partition files .* without a manifest"):
        build((ids, boxes), tmp_path / "parts", partitions=2, client="threads")


@pytest.fixture
def own_client():
    """A cluster of its own, for a test that kills its workers."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", silence_logs=50) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def kill_on_start(client, prefix, marker, always=False):
    """Kills the worker process that starts a task whose key begins with prefix: once
    (while the marker file does not exist), or every time with always=True."""

    class KillOnStart(distributed.WorkerPlugin):
        def transition(self, key, start, finish, **kwargs):
            if finish == "executing" and str(key).startswith(prefix):
                if always or not os.path.exists(marker):
                    open(marker, "w").close()
                    os._exit(1)

    client.register_worker_plugin(KillOnStart(), name="kill-" + prefix)


def test_a_worker_killed_during_a_query_batch(own_client, tmp_path, monkeypatch):
    client = own_client
    ids, boxes = data_set("clustered", n=1500)
    folder = tmp_path / "parts"
    index = build((ids, boxes), folder, partitions=5, block_length=256, client=client)
    windows, points = windows_and_points(boxes, n=100)
    monkeypatch.setattr(qd, "LEAST_WINDOWS_PER_TASK", 25)  # 4 tasks a batch
    monkeypatch.setattr(qd, "LEAST_POINTS_PER_TASK", 30)
    expected = index.range_many(windows)
    files = {f: (folder / f).read_bytes() for f in os.listdir(folder)}

    marker = tmp_path / "killed"
    kill_on_start(client, "quillon-range-1-", str(marker))
    found, io = index.range_many(windows)  # the task runs again on a worker that lives
    assert marker.exists()
    assert [a.tolist() for a in found] == [a.tolist() for a in expected[0]]
    np.testing.assert_array_equal(io, expected[1])

    # A task that kills every worker it starts on ends in a clear error once the
    # scheduler stops trying, naming a partition whose task was lost (the tasks queued on
    # the same worker are lost with it).
    client.run_on_scheduler(lambda dask_scheduler: setattr(dask_scheduler, "allowed_failures", 0))
    kill_on_start(client, "quillon-knn-", str(marker), always=True)
    with pytest.raises(qd.WorkerLostError, match=r"^points \d+ to \d+ of the batch, reading first part-0000\d.tree.*: its "
                       "knn task was lost with its worker too often .*; nothing was written"):
        index.knn_many(points, 5)
    assert issubclass(qd.WorkerLostError, quillon.Error)
    assert {f: (folder / f).read_bytes() for f in os.listdir(folder)} == files

    # A build whose tasks keep losing their workers leaves nothing behind: no partition,
    # no manifest, not the rows the client handed its workers.
    kill_on_start(client, "quillon-build-", str(marker), always=True)
    with pytest.raises(qd.WorkerLostError, match=r"^partition part-0000\d.tree: its build task was lost with its "
                       "worker too often .*; no index was written"):
        build((ids, boxes), tmp_path / "lost", partitions=3, client=client)
    assert os.listdir(tmp_path / "lost") == []
    client.wait_for_workers(2, timeout=60)  # the cluster closes with its workers back


def test_quillon_imports_without_dask_and_quillon_dask_says_what_to_install():
    code = ("import sys; sys.modules['dask'] = None\n"
            "import quillon\n"
            "try:\n    import quillon.dask\nexcept ImportError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    assert done.returncode == 0, done.stderr
    assert "quillon.dask needs Dask: install python3-dask" in done.stdout
