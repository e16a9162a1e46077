"""Failures reach Python as exceptions of the kind that fits, with a message that says
what is wrong, and leave the tree as it was."""
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import quillon
from conftest import random_boxes, write_records


@pytest.mark.parametrize("cls,builtin", [
    (quillon.ArgumentError, ValueError), (quillon.FileError, OSError), (quillon.CorruptFileError, None),
    (quillon.CapacityError, None), (quillon.InternalError, None)])
def test_the_exception_classes(cls, builtin):
    assert issubclass(cls, quillon.Error) and issubclass(quillon.Error, Exception)
    assert builtin is None or issubclass(cls, builtin)


def test_a_missing_file(tmp_path):
    missing = tmp_path / "no.tree"
    with pytest.raises(FileNotFoundError) as caught:
        quillon.Tree.open(missing)
    e = caught.value
    assert isinstance(e, quillon.FileError) and e.kind == "io_failure"
    assert (e.errno, e.filename) == (errno.ENOENT, str(missing))
    assert str(e) == "[Errno 2] cannot open the tree file: No such file or directory: '%s'" % missing
    assert not missing.exists()


def test_a_folder_is_not_a_tree_file(tmp_path):
    for readonly in (True, False):
        with pytest.raises(IsADirectoryError) as caught:
            quillon.Tree.open(tmp_path, readonly=readonly)
        assert isinstance(caught.value, quillon.FileError)
        assert str(caught.value) == "[Errno 21] cannot open the tree file: Is a directory: '%s'" % tmp_path


def test_create_in_a_missing_folder_says_so_in_english(tmp_path):
    path = tmp_path / "no" / "x.tree"
    with pytest.raises(FileNotFoundError) as caught:
        quillon.Tree.create(path, dim=2)
    e = caught.value
    assert isinstance(e, quillon.FileError) and (e.errno, e.filename) == (errno.ENOENT, str(path))
    assert str(e) == "[Errno 2] cannot create the tree file: No such file or directory: '%s'" % path
    # The library's own words stay at hand.
    assert e.detail.startswith("BlockFile::new_file: Schreibfehler")


@pytest.fixture
def tree(make_tree):
    return make_tree(random_boxes(seed=1, n=300, d=2), 2, block_length=128)


# call on a 2-d tree of 300 objects, expected class, expected message
WRONG_ARGUMENTS = [
    (lambda t: t.insert(1, [1, 2, 3], [4, 5, 6]), quillon.ArgumentError, r"lows must hold 2 numbers, not shape \(3,\)"),
    (lambda t: t.insert_many([1, 2], np.zeros((2, 6))), quillon.ArgumentError, r"boxes must be an n x 4 array"),
    (lambda t: t.insert_many([1], np.zeros((1, 3)), np.zeros((1, 3))), quillon.ArgumentError,
     r"lows must be an n x 2 array"),
    (lambda t: t.insert_many([1, 2, 3], np.zeros((2, 4))), quillon.ArgumentError, r"ids must hold 2 identifiers"),
    (lambda t: t.range([0, 1, 2]), quillon.ArgumentError, r"box must hold 4 numbers"),
    (lambda t: t.range_many(np.zeros((3, 2))), quillon.ArgumentError, r"boxes must be an n x 4 array"),
    (lambda t: t.knn([1, 2, 3], 1), quillon.ArgumentError, r"point must hold 2 numbers"),
    (lambda t: t.knn_many(np.zeros((4, 3)), 1), quillon.ArgumentError, r"points must be an n x 2 array"),
    (lambda t: t.delete(1, [0, 1]), quillon.ArgumentError, r"box must hold 4 numbers"),
    (lambda t: t.influence([1, 2], [0, 0], np.zeros((2, 6))), quillon.ArgumentError, r"members must be an n x 4"),
    (lambda t: t.insert(1, [np.nan, 0], [1, 1]), quillon.ArgumentError,
     r"lows\[0\] is nan, not a finite number"),
    (lambda t: t.insert(1, [0, 5], [1, 4]), quillon.ArgumentError, r"low exceeds high in dimension 1"),
    (lambda t: t.insert_many([1, 2], [[0, 1, 0, 1], [0, 1, 3, 2]]), quillon.ArgumentError,
     r"boxes\[1\]: low exceeds high in dimension 1 \(3 > 2\); nothing was inserted"),
    (lambda t: t.insert_many([1.5, 2.5], np.zeros((2, 4))), quillon.ArgumentError, r"ids must be integers"),
    (lambda t: t.insert(2**31, [0, 0], [1, 1]), quillon.ArgumentError, r"does not fit a 32-bit identifier"),
    (lambda t: t.insert("seven", [0, 0], [1, 1]), quillon.ArgumentError, r"id must be an integer"),
    (lambda t: t.range("a box"), quillon.ArgumentError, r"box must be real numbers, not <U5"),
    (lambda t: t.knn([0, 0], 0), quillon.ArgumentError, r"k = 0: a nearest-neighbour search needs at least 1"),
    (lambda t: t.knn([0, 0], 3, search="af"), quillon.ArgumentError, r"unknown search 'af': bf, df or hb"),
    (lambda t: t.knn([0, 0], 3, heap=0), quillon.ArgumentError, r"heap must be a positive number of entries"),
    (lambda t: t.nearest_moving([0, 1, 0, 1], 3, kernels="cosine"), quillon.ArgumentError,
     r"unknown kernels 'cosine': point, window, influence or box"),
    (lambda t: t.nearest_moving([0, 1, 0, 1], 3, kernels="influence"), quillon.ArgumentError,
     r"use an influence search"),
    (lambda t: t.nearest_moving([0, 1, 0, 1], 3, search="hb", drain=True), quillon.ArgumentError,
     r"the window drain runs with the bf or df search, not hb"),
    (lambda t: t.influence([0, 0], [1, 1], 5, search="df"), quillon.ArgumentError,
     r"members given as a count run the best-first search"),
    (lambda t: setattr(t, "cache_blocks", -1), quillon.ArgumentError, r"cache of -1 blocks is outside"),
    (lambda t: setattr(t, "cache_blocks", 10**12), quillon.ArgumentError,
     r"^cache_blocks = 1000000000000 lies beyond the 32-bit integer range$"),
    (lambda t: setattr(t, "cache_blocks", 2.0), quillon.ArgumentError, r"^cache_blocks must be an integer, not float$"),
    (lambda t: t.knn([0, 0], 3, heap=10**30), quillon.ArgumentError,
     r"^heap = 1000000000000000000000000000000 lies beyond the 32-bit integer range$"),
    (lambda t: t.knn([0, 0], 3, heap=1.5), quillon.ArgumentError, r"^heap must be an integer, not float$"),
    (lambda t: t.insert_many([1], [[0, 0, 1, 1]], pack=1), quillon.ArgumentError, r"^pack must be text, not int$"),
    (lambda t: t.insert_many([1], [[0, 0, 1, 1]], pack="str", fill="full"), quillon.ArgumentError,
     r"^fill must be a number, not str$"),
    (lambda t: t.build("data.txt", pack="str", fill=None), quillon.ArgumentError,
     r"^fill must be a number, not NoneType$"),
]


@pytest.mark.parametrize("call,kind,message", WRONG_ARGUMENTS, ids=[m for _, _, m in WRONG_ARGUMENTS])
def test_a_wrong_argument_changes_nothing(tree, call, kind, message):
    before = (len(tree), tree.range([-1e9, 1e9, -1e9, 1e9])[0].tolist())
    with pytest.raises(kind, match=message) as caught:
        call(tree)
    assert caught.value.kind == "bad_argument"
    assert (len(tree), tree.range([-1e9, 1e9, -1e9, 1e9])[0].tolist()) == before
    assert tree.check() == []


@pytest.mark.parametrize(
    "args,message",
    [((2, 1024, -1), r"cache of -1 blocks is outside 0 \.\. "),
     ((0, 1024, 0), r"dimension 0 is not positive"),
     ((2, 64, 0), r"block length 64 and dimension 2 give 2 entries per node; at least 5 are needed")],
)
def test_create_refuses_a_tree_it_cannot_make(tmp_path, args, message):
    with pytest.raises(quillon.ArgumentError, match=message):
        quillon.Tree.create(tmp_path / "t.tree", *args, interleaved=False)
    assert not (tmp_path / "t.tree").exists()


# Integers beyond 32 bits, floats and bools for the sizes of a new or opened tree: an
# ArgumentError naming the argument (pybind11 alone raised TypeError for the whole call).
SIZE_ARGUMENTS = [
    ("create", dict(cache_blocks=10**12), r"^cache_blocks = 1000000000000 lies beyond the 32-bit integer range$"),
    ("create", dict(dim=2**40), r"^dim = 1099511627776 lies beyond the 32-bit integer range$"),
    ("create", dict(block_length=-2**63), r"^block_length = -9223372036854775808 lies beyond the 32-bit"),
    ("create", dict(dim=2.0), r"^dim must be an integer, not float$"),
    ("create", dict(block_length=True), r"^block_length must be an integer, not bool$"),
    ("memory", dict(cache_blocks=np.int64(2**40)), r"^cache_blocks = 1099511627776 lies beyond the 32-bit"),
    ("memory", dict(dim="2"), r"^dim must be an integer, not str$"),
    ("open", dict(cache_blocks=10**12), r"^cache_blocks = 1000000000000 lies beyond the 32-bit integer range$"),
    ("open", dict(cache_blocks=None), r"^cache_blocks must be an integer, not NoneType$"),
]


@pytest.mark.parametrize("how,arguments,message", SIZE_ARGUMENTS, ids=[m for _, _, m in SIZE_ARGUMENTS])
def test_sizes_are_checked_by_name(tmp_path, how, arguments, message):
    path = tmp_path / "t.tree"
    if how == "open":
        quillon.Tree.create(path, 2).close()
    before = path.read_bytes() if path.exists() else None
    given = dict(dict(dim=2) if how != "open" else {}, **arguments)
    with pytest.raises(quillon.ArgumentError, match=message) as caught:
        if how == "memory":
            quillon.Tree.memory(**given)
        else:
            getattr(quillon.Tree, how)(path, **given)
    assert caught.value.kind == "bad_argument"
    assert (path.read_bytes() if path.exists() else None) == before


def test_sizes_take_numpy_integers(tmp_path):
    with quillon.Tree.create(tmp_path / "t.tree", np.int32(2), block_length=np.int64(512),
                             cache_blocks=np.uint8(7)) as tree:
        assert (tree.dimension, tree.block_length, tree.cache_blocks) == (2, 512, 7)
        tree.cache_blocks = np.int16(3)
        assert tree.cache_blocks == 3


def test_create_refuses_an_existing_file(tmp_path):
    path = tmp_path / "t.tree"
    path.write_bytes(b"keep me")
    with pytest.raises(FileExistsError) as caught:
        quillon.Tree.create(path, 2)
    e = caught.value
    assert isinstance(e, quillon.FileError) and (e.errno, e.filename) == (errno.EEXIST, str(path))
    assert str(e) == "[Errno 17] cannot create the tree file: File exists: '%s'" % path
    assert path.read_bytes() == b"keep me"


def test_the_influence_kernels_need_two_dimensions(make_tree):
    tree = make_tree(random_boxes(seed=2, n=50, d=1), 1, block_length=128)
    with pytest.raises(quillon.ArgumentError, match="at least 2 dimensions, not 1"):
        tree.influence([5], [1], np.zeros((1, 2)))
    with pytest.raises(quillon.ArgumentError, match="at least 2 dimensions, not 1"):
        tree.influence([5], [1], 3)


def test_a_read_only_tree_refuses_changes(tmp_path, make_tree):
    make_tree(random_boxes(seed=3, n=100, d=2), 2).close()
    before = (tmp_path / "t.tree").read_bytes()
    data = write_records(tmp_path / "more.txt", [1], [[0, 1, 0, 1]])
    with quillon.Tree.open(tmp_path / "t.tree", interleaved=False) as tree:
        assert tree.readonly
        for change in (lambda: tree.insert(1, [0, 0], [1, 1]), lambda: tree.insert_many([1], [[0, 1, 0, 1]]),
                       lambda: tree.delete(1, [0, 1, 0, 1]), lambda: tree.build(data)):
            with pytest.raises(quillon.ArgumentError, match="is open read-only"):
                change()
        assert len(tree) == 100
    assert (tmp_path / "t.tree").read_bytes() == before


def test_a_closed_tree(tree):
    tree.close()
    for call in (lambda: tree.range([0, 1, 0, 1]), lambda: tree.knn([0, 0], 1), lambda: len(tree),
                 lambda: tree.insert(1, [0, 0], [1, 1]), lambda: tree.stats(), lambda: tree.io):
        with pytest.raises(quillon.ArgumentError, match=r"tree file .*t\.tree is closed"):
            call()


@pytest.mark.parametrize(
    "text,message",
    [("1 0 1 0 1\n2 0 1 x 1\n", r"malformed record 2 in data file .*: a coordinate is not a number; "
                                r"records inserted before it: 1"),
     ("1 0 1 0 1\n2 0 1 0\n", r"record is cut short by the end of the file"),
     ("1 0 1 0 1\nseven 0 1 0 1\n", r"malformed record 2 .*: the identifier is not a number"),
     ("1 0 1 0 1\n2 0 1 5 1\n", r"malformed record 2 in data file .*: low exceeds high in dimension 1")],
)
def test_build_stops_at_a_bad_record_and_keeps_the_ones_before(tmp_path, text, message):
    data = tmp_path / "data.txt"
    data.write_text(text)
    with quillon.Tree.create(tmp_path / "t.tree", 2, interleaved=False) as tree:
        with pytest.raises(quillon.CorruptFileError, match=message):
            tree.build(data)
        assert len(tree) == 1 and tree.range([0, 1, 0, 1])[0].tolist() == [1]


def test_build_from_a_missing_data_file(tmp_path):
    with quillon.Tree.create(tmp_path / "t.tree", 2, interleaved=False) as tree:
        with pytest.raises(quillon.FileError, match=r"cannot open data file .*nothing\.txt: No such file"):
            tree.build(tmp_path / "nothing.txt")


def node_block(block, block_length):
    """The file offset of data block `block` (the header block comes first)."""
    return (block + 1) * block_length


# name, how the stored tree is damaged (bytes, root block, block length -> bytes), message
DAMAGES = [
    ("not a tree", lambda good, root, L: b"id x0 x1 y0 y1\n" * 4,
     r"BlockFile: .*damaged\.tree is not a block file \(stored block length \d+ exceeds the maximum of 65536\)"),
    ("empty", lambda good, root, L: b"", r"damaged\.tree: file too short for a block file prefix"),
    ("one block short", lambda good, root, L: good[:-L],
     r"damaged\.tree is truncated \(\d+ blocks of 128 bytes need \d+ bytes, the file has \d+\)"),
    ("half a block short", lambda good, root, L: good[:-L // 2], r"damaged\.tree is truncated"),
    ("dimension 0", lambda good, root, L: put_i32(good, 8, 0),
     r"damaged\.tree is not a valid tree file \(dimension below 1\)"),
    ("root entry count", lambda good, root, L: put_i32(good, node_block(root, L) + 1, 1000),
     r"RTree: .*: block \d+ is corrupt: node claims 1000 entries, capacity is 6"),
    ("root level", lambda good, root, L: put_byte(good, node_block(root, L), 9),
     r"RTree: .*: block \d+ is corrupt: node of level \d below a node of level 9"),
    ("child outside the file", lambda good, root, L: put_i32(good, node_block(root, L) + 5 + 16, 99999),
     r"RTree: .*: block \d+ is corrupt: entry 0 points to block 99999, outside the file's \d+ blocks"),
]


def put_i32(data, offset, value):
    out = bytearray(data)
    out[offset:offset + 4] = int(value).to_bytes(4, "little", signed=True)
    return bytes(out)


def put_byte(data, offset, value):
    out = bytearray(data)
    out[offset] = value
    return bytes(out)


@pytest.mark.parametrize("damage,message", [(d, m) for _, d, m in DAMAGES], ids=[n for n, _, _ in DAMAGES])
def test_a_damaged_file(tmp_path, make_tree, damage, message):
    make_tree(random_boxes(seed=8, n=500, d=2), 2, block_length=128).close()
    good = (tmp_path / "t.tree").read_bytes()
    root = int.from_bytes(good[25:29], "little", signed=True)
    damaged = tmp_path / "damaged.tree"
    damaged.write_bytes(damage(good, root, 128))
    with pytest.raises(quillon.CorruptFileError, match=message) as caught:
        with quillon.Tree.open(damaged, interleaved=False) as tree:
            tree.range([0, 1000, 0, 1000])
    assert caught.value.kind == "corrupt_file" and isinstance(caught.value, quillon.Error)


def test_a_change_that_meets_a_damaged_block_fails_the_tree(tmp_path, make_tree):
    """The tree refuses everything after it, and closing writes nothing."""
    make_tree(random_boxes(seed=8, n=500, d=2), 2, block_length=128).close()
    good = (tmp_path / "t.tree").read_bytes()
    root = int.from_bytes(good[25:29], "little", signed=True)
    damaged = tmp_path / "damaged.tree"
    damaged.write_bytes(put_i32(good, node_block(root, 128) + 5 + 16, 99999))
    before = damaged.read_bytes()
    tree = quillon.Tree.open(damaged, readonly=False, interleaved=False)
    with pytest.raises(quillon.CorruptFileError, match="points to block 99999"):
        tree.insert(501, [1, 1], [2, 2])
    with pytest.raises(quillon.Error, match="points to block 99999"):
        tree.range([0, 10, 0, 10])
    tree.close()
    assert damaged.read_bytes() == before


@pytest.mark.parametrize("search,message", [("df", r"^heap size exceeded\.$"), ("hb", r"^Error detected in HBremove$")])
def test_a_search_heap_too_small(make_tree, search, message):
    tree = make_tree(random_boxes(seed=9, n=2000, d=2), 2, block_length=1024)
    with pytest.raises(quillon.CapacityError, match=message) as caught:
        tree.knn([500, 500], 10, search=search, heap=2)
    assert caught.value.kind == "capacity"
    # The failed search changed nothing: the same tree answers with a heap that fits.
    assert len(tree.knn([500, 500], 10, search=search)[0]) == 10 and tree.check() == []


def as_ordinary_user():
    """The command prefix that runs a child as an ordinary user: nothing when this is one,
    setpriv to nobody under root (whom no permission stops); None when neither works."""
    if os.geteuid() != 0:
        return []
    prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    try:
        if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
            return prefix
    except FileNotFoundError:
        pass
    return None


def test_a_refused_permission_is_a_permission_error(make_tree):
    prefix = as_ordinary_user()
    if prefix is None:
        pytest.skip("no way to run as an ordinary user")
    folder = tempfile.mkdtemp(prefix="quillon-permissions-")
    try:
        os.chmod(folder, 0o755)
        locked = os.path.join(folder, "locked")  # a folder nobody may write in
        os.mkdir(locked, 0o555)
        private = os.path.join(folder, "private.tree")  # a tree only its owner may read
        with quillon.Tree.create(private, 2) as tree:
            tree.insert(1, (0, 0, 1, 1))
        shared = os.path.join(folder, "shared.tree")  # a tree others may read, not write
        with quillon.Tree.create(shared, 2) as tree:
            tree.insert(1, (0, 0, 1, 1))
        os.chmod(private, 0o600)
        os.chmod(shared, 0o644)
        script = """if True:
            import errno, sys, quillon
            folder = sys.argv[1]
            for what, call in [("create", lambda: quillon.Tree.create(folder + "/locked/new.tree", 2)),
                               ("open", lambda: quillon.Tree.open(folder + "/private.tree")),
                               ("open for changes", lambda: quillon.Tree.open(folder + "/shared.tree", readonly=False))]:
                try:
                    call()
                except PermissionError as e:
                    assert isinstance(e, quillon.FileError) and e.errno == errno.EACCES, e
                    print(what, e)
            with quillon.Tree.open(folder + "/shared.tree") as tree:
                print("read", tree.intersection((0, 0, 1, 1)).tolist())
        """
        package = os.path.dirname(os.path.dirname(os.path.abspath(quillon.__file__)))
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONPATH=package)
        done = subprocess.run(prefix + [sys.executable, "-c", script, folder], capture_output=True, text=True,
                              env=env, cwd="/")
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [
            "create [Errno 13] cannot create the tree file: Permission denied: '%s/locked/new.tree'" % folder,
            "open [Errno 13] cannot open the tree file: Permission denied: '%s/private.tree'" % folder,
            "open for changes [Errno 13] cannot open the tree file: Permission denied: '%s/shared.tree'" % folder,
            "read [1]"]
    finally:
        shutil.rmtree(folder)


def test_a_failed_write_is_a_file_error_naming_the_tree(tmp_path):
    # The file size limit is the process's: a child of its own takes it.
    script = """if True:
        import resource, signal, sys, numpy as np, quillon
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        tree = quillon.Tree.create(sys.argv[1], 2, cache_blocks=0)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, resource.RLIM_INFINITY))
        lows = np.random.default_rng(1).uniform(0, 100, (5000, 2))
        tree.insert_many(np.arange(5000), np.hstack([lows, lows + 1]))
        try:
            tree.commit()
        except quillon.FileError as e:
            print(e.kind, e.filename, e)
        tree.rollback()
        print(len(tree))
    """
    path = tmp_path / "t.tree"
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "io_failure %s BlockFile: %s: cannot write (block 0): File too large" % (path, path), "0"]
