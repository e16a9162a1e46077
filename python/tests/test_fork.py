"""A tree carried across fork(): a writer belongs to the process that opened it, so its
copy in the child refuses every call with a message that says so, and is dropped
without writing; the parent's tree loses nothing. A read-only tree works in a child."""
import gc
import os

import numpy as np

import quillon
from conftest import random_boxes


def in_child(body):
    """body() in a forked child; its text result (or the exception's) back to the parent."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            text = body()
        except BaseException as e:  # everything goes back to the parent
            text = "%s: %s" % (type(e).__name__, e)
        os.write(write_end, text.encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        text = f.read()
    os.waitpid(pid, 0)
    return text


def test_a_writer_refuses_every_call_in_a_child(tmp_path):
    path = tmp_path / "t.tree"
    boxes = random_boxes(seed=3, n=500, d=2)
    tree = quillon.Tree.create(path, 2, block_length=256, interleaved=False)
    tree.insert_many(np.arange(1, 401), boxes[:400])
    tree.commit()

    calls = {"insert": lambda: tree.insert(900, [1, 1], [2, 2]), "commit": lambda: tree.commit(),
             "len": lambda: len(tree), "close": lambda: tree.close()}

    def child():
        said = set()
        for name, call in calls.items():
            try:
                call()
                said.add(name + " done")
            except quillon.ArgumentError as e:
                said.add(str(e))
        return "\n".join(sorted(said))

    # Every call is refused, each with the same message.
    text = in_child(child)
    assert "\n" not in text and " done" not in text, text
    assert "was opened for writing by process %d" % os.getpid() in text
    assert "a child made by fork()" in text and "open the tree again in the child" in text

    tree.insert_many(np.arange(401, 501), boxes[400:])
    tree.close()
    with quillon.Tree.open(path) as again:
        assert len(again) == 500 and again.check() == []


def test_a_writers_copy_is_dropped_in_the_child_without_writing(tmp_path):
    path = tmp_path / "t.tree"
    boxes = random_boxes(seed=5, n=600, d=2)
    holder = [quillon.Tree.create(path, 2, block_length=256, cache_blocks=50, interleaved=False)]
    holder[0].insert_many(np.arange(1, 301), boxes[:300])
    holder[0].commit()
    holder[0].insert_many(np.arange(301, 601), boxes[300:])  # not committed, partly still in the cache
    before = path.read_bytes()

    def child():
        holder.clear()  # the last reference: the copy's destructor runs here, in the child
        gc.collect()
        return "dropped"

    assert in_child(child) == "dropped"
    assert path.read_bytes() == before, "the child wrote into its parent's tree"
    tree = holder[0]
    tree.rollback()
    assert len(tree) == 300
    tree.close()
    with quillon.Tree.open(path) as again:
        assert len(again) == 300 and again.check() == []


def test_a_read_only_tree_works_in_a_child(tmp_path):
    path = tmp_path / "t.tree"
    boxes = random_boxes(seed=4, n=300, d=2)
    with quillon.Tree.create(path, 2, block_length=256, interleaved=False) as tree:
        tree.insert_many(np.arange(1, 301), boxes)
    reader = quillon.Tree.open(path, readonly=True, interleaved=False)
    window = np.array([0, 500, 0, 500], np.float32)
    expected = ",".join(str(i) for i in reader.range(window)[0])
    assert in_child(lambda: ",".join(str(i) for i in reader.range(window)[0])) == expected
    reader.close()


def test_a_memory_tree_keeps_its_folder_when_a_child_closes_it():
    tree = quillon.Tree.memory(2, interleaved=False)
    tree.insert_many(np.arange(1, 101), random_boxes(seed=6, n=100, d=2))

    def child():
        try:
            tree.close()
        except quillon.ArgumentError:
            return "refused"
        return "closed"

    assert in_child(child) == "refused"
    assert len(tree) == 100  # its file is still there for the parent
    tree.close()
