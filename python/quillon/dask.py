"""quillon.dask: a partitioned index whose partitions are Quillon trees, built,
queried and joined on Dask.

The space is cut into tiles (STR over a sample of the box centres, about n/P objects a
tile); every object goes to the tile holding its centre, and each tile's objects form
one tree file, folder/part-NNNNN.tree. folder/manifest.json, written last, lists the
partitions: file, tile, cover (the real bounds of its objects, which may reach beyond
the tile), object count and checksum. A batch of queries goes out as one task per
worker thread, each a share of near queries; on its worker, each query asks only the
partitions whose cover can matter, opened read-only by path (and kept open there for
the next batches), and the answers merge there, so batches and final answers cross the
network, never trees. The folder must
be reachable under the same path from every worker.

    import quillon.dask as qd
    from dask.distributed import Client, LocalCluster
    with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster) as client:
        index = qd.PartitionedIndex.build((ids, boxes), "parts", partitions=16)
        ids_per_window, io = index.range_many(windows)
        ids, distances, io = index.knn_many(points, k=10)

Without a client (and no current client) everything runs in threads of this process.
"""

import collections
import hashlib
import json
import math
import os
import threading
import time
import uuid

import numpy as np

from . import ArgumentError, CorruptFileError, Error, FileError, Tree, _core

try:
    import dask
except ImportError as _missing:
    raise ImportError(
        "quillon.dask needs Dask: install python3-dask, and python3-distributed for a cluster "
        "(Debian, Ubuntu), or pip install 'dask[distributed]'"
    ) from _missing

__all__ = ["PartitionedIndex", "WorkerLostError", "MANIFEST_NAME", "FORMAT_VERSION"]

MANIFEST_NAME = "manifest.json"
FORMAT_NAME = "quillon-partitioned-index"
FORMAT_VERSION = 1
METHODS = ("str", "hilbert", "insert")
MAX_PARTITIONS = 99999  # part-NNNNN
# Centres sampled to cut the tiles: enough for even tiles, small enough to sort at once.
SAMPLE_PER_PARTITION = 2000
SAMPLE_MIN = 100000
# The client splits in-memory input by tile in pieces of CHUNK_ROWS rows, in up to
# CLIENT_THREADS threads.
CHUNK_ROWS = 1 << 20
CLIENT_THREADS = 8
# A query batch goes out as one task per slot of the cluster (its threads); more, smaller
# tasks cost the scheduler more than they gain in balance.
CHUNKS_PER_SLOT = 1
# A join's partition pairs go to one group per slot, of about equal guessed work, the
# heaviest sent first: one wave, no slot left waiting for a second one.
JOIN_GROUPS_PER_SLOT = 1
LEAST_WINDOWS_PER_TASK = 2000
LEAST_POINTS_PER_TASK = 500
TASK_BYTES = 1 << 19


class WorkerLostError(Error):
    """A partition's task was lost with its worker more often than the scheduler retries
    it (distributed's KilledWorker). Queries write nothing, so the index is unchanged."""


def partition_file(number):
    return "part-%05d.tree" % number


# ---------------------------------------------------------------------------------
# Where the tasks run: a distributed client, or the threads of this process.


def _current_client():
    try:
        from distributed import get_client
    except ImportError:
        return None
    try:
        return get_client()
    except ValueError:  # no client in this process
        return None


class _Runner:
    """Runs a batch of tasks and gathers their answers; turns a lost worker into
    WorkerLostError naming what the lost task read."""

    def __init__(self, client):
        self.client = client

    def slots(self):
        """How many tasks can run at once: the cluster's threads, or this machine's cores."""
        if self.client is None:
            return os.cpu_count() or 1
        try:
            return max(1, sum(self.client.nthreads().values()))
        except Exception:  # a scheduler that does not say: one task at a time
            return 1

    def run(self, tasks, kind, each=None):
        """tasks: (name, function, args) triples, name saying what the task reads (a
        partition's file, or a range of queries and the partitions they read; or a
        function that says it, called only when needed). Returns
        the functions' results in order; with each, calls each(i, result) for the i-th
        task as its result arrives instead, so the caller's share overlaps the tasks.
        tasks may also be an iterator of lists of tasks, waves: each goes out as soon as
        it is made, so that making the next overlaps the tasks already out."""
        waves = [tasks] if isinstance(tasks, list) else tasks
        if self.client is None:
            tasks = [task for wave in waves for task in wave]
        if not tasks:
            return []
        if self.client is None:
            delayed = [dask.delayed(fn, pure=False)(*args) for _, fn, args in tasks]
            results = list(dask.compute(*delayed, scheduler="threads"))
            if each is None:
                return results
            for i, result in enumerate(results):
                each(i, result)
            return None
        import distributed
        from distributed import KilledWorker

        token = uuid.uuid4().hex[:12]
        futures, names = [], {}
        try:
            for wave in waves:
                keys = ["quillon-%s-%d-%s" % (kind, len(futures) + i, token) for i in range(len(wave))]
                names.update(zip(keys, (name for name, _, _ in wave)))
                # One submission for the whole wave: one graph, one round trip to the scheduler.
                # (kind, function, args): a tuple led by a function would be taken for a task of Dask's own.
                futures += self.client.map(_call, [(kind, fn, args) for _, fn, args in wave], key=keys, pure=False)
            if each is None:
                return self.client.gather(futures)
            place = {f.key: i for i, f in enumerate(futures)}
            for future, result in distributed.as_completed(futures, with_results=True):
                each(place[future.key], result)
            return None
        except KilledWorker as lost:
            distributed.wait(futures)  # the batch's other tasks end before the caller goes on
            key = lost.args[0] if lost.args else ""
            name = names.get(key if isinstance(key, str) else str(key), "?")
            name = name() if callable(name) else name
            outcome = "no index was written" if kind == "build" else "nothing was written"
            raise WorkerLostError(
                "%s: its %s task was lost with its worker too often (%s); %s" % (name, kind, lost, outcome)
            ) from None
        except BaseException:
            distributed.wait(futures)
            raise
        finally:
            for f in futures:
                f.release()


def _call(task):
    _, fn, args = task
    return fn(*args)


def _client_of(client):
    """A scheduler's address ("tcp://host:8786") as a client of it; anything else as it is."""
    if isinstance(client, str) and client != "threads":
        if "://" not in client:
            raise ArgumentError(
                'client must be a distributed Client, a scheduler address such as "tcp://host:8786", '
                '"threads" or None, not %r' % (client,)
            )
        try:
            from distributed import Client
        except ImportError:
            raise ImportError(
                "a scheduler address needs Dask's distributed scheduler: install python3-distributed "
                "(Debian, Ubuntu) or pip install 'dask[distributed]'"
            ) from None
        try:
            return Client(client)
        except OSError as e:
            raise FileError("cannot reach the scheduler at %s: %s" % (client, e)) from None
    return client


def _runner(client):
    """client: a distributed Client, "threads" for this process's threads, or None for
    Dask's current client when there is one, else threads."""
    if isinstance(client, str):
        return _Runner(None)
    return _Runner(client if client is not None else _current_client())


# ---------------------------------------------------------------------------------
# Tasks. They run on the workers, open partitions by path and report failures as
# the library's errors naming the partition.


def _named_error(name, error):
    """The same kind of error, its message led by the partition's file name."""
    text = "partition %s: %s" % (name, error)
    cls = type(error) if isinstance(error, Error) else FileError if isinstance(error, OSError) else None
    if cls is None:
        return None
    try:
        return cls(text)
    except Exception:  # a class whose constructor takes other arguments
        return Error(text)


def _in_partition(name, fn, *args):
    try:
        return fn(*args)
    except (Error, OSError) as e:
        named = _named_error(name, e)
        raise named from None


def _open_readonly(path):
    # Boxes travel in the tree files' order (low0, high0, ...) inside this module.
    return Tree.open(path, cache_blocks=0, readonly=True, interleaved=False)


# ---------------------------------------------------------------------------------
# Partitions kept open in each process (a worker, or this one with threads) between
# tasks: opening a tree for every task cost more than its reads on small batches.

# At most this many trees stay open in a process, the least recently used closed first;
# one unused this long is closed, so that a writer that wants a partition alone, or a
# folder removed while its workers live, waits no longer than that.
OPEN_TREES = 256
OPEN_TREE_IDLE_SECONDS = 60.0


def _file_identity(path):
    st = os.stat(path)
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns


class _OpenTrees:
    """Read-only trees by path, each kept with the identity of the file it opened
    (device, inode, size, modification and change times) and the checksum the manifest
    gave it: a partition rebuilt, replaced or changed since is opened again, never
    answered from the tree of the file it was. Safe for the worker's threads: a
    read-only Tree may be shared by them. A tree dropped here closes when the last task
    using it lets it go."""

    def __init__(self):
        self._lock = threading.Lock()
        self._trees = collections.OrderedDict()  # path -> [key, tree, last use]
        self._pid = os.getpid()
        self._sweeper = None

    def get(self, path, checksum=None):
        key = (_file_identity(path), checksum)
        with self._lock:
            self._own()
            entry = self._trees.get(path)
            if entry is not None and entry[0] == key:
                entry[2] = time.monotonic()
                self._trees.move_to_end(path)
                return entry[1]
        tree = _open_readonly(path)
        if _file_identity(path) != key[0]:
            return tree  # replaced while it opened: answer this task, keep nothing
        with self._lock:
            self._own()
            self._trees[path] = [key, tree, time.monotonic()]
            self._trees.move_to_end(path)
            while len(self._trees) > OPEN_TREES:
                self._trees.popitem(last=False)
            if self._sweeper is None:
                self._sweeper = threading.Thread(target=self._sweep, name="quillon-open-trees", daemon=True)
                self._sweeper.start()
        return tree

    def _own(self):
        if self._pid != os.getpid():  # a copy made by fork(): the parent's trees and thread
            self._trees.clear()
            self._pid, self._sweeper = os.getpid(), None

    def _sweep(self):
        """Closes the trees unused for OPEN_TREE_IDLE_SECONDS; ends when none is left."""
        while True:
            time.sleep(max(0.05, OPEN_TREE_IDLE_SECONDS / 4))
            if self._close_idle():
                return

    def _close_idle(self):
        """Drops the trees unused for OPEN_TREE_IDLE_SECONDS; True when none is left (the
        sweeping thread then ends, and the next opening starts another)."""
        with self._lock:
            if self._pid != os.getpid():
                return True
            now = time.monotonic()
            idle = [p for p, e in self._trees.items() if now - e[2] >= OPEN_TREE_IDLE_SECONDS]
            dropped = [self._trees.pop(p) for p in idle]
            done = not self._trees
            if done:
                self._sweeper = None
        del dropped  # closed here, outside the lock
        return done

    def forget(self, folder=None):
        """Drops the trees of the partitions in folder (all with None); returns how many."""
        prefix = None if folder is None else os.path.join(os.path.abspath(folder), "")
        with self._lock:
            self._own()
            gone = [self._trees.pop(p) for p in list(self._trees) if prefix is None or p.startswith(prefix)]
        return len(gone)


_open_trees = _OpenTrees()


def _forget_trees(folder):
    return _open_trees.forget(folder)


def _partition_tree(path, checksum=None):
    """The partition file at path as a read-only Tree (boxes low0, high0, ...), kept open
    in this process for the tasks after this one, and opened again when the file is no
    longer the one it opened or checksum (the manifest's) differs. Callers share it:
    never close it. Errors as Tree.open's."""
    return _open_trees.get(path, checksum)


def _file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _sync_path(path):
    """fsync of a file or a folder, opened by its path to read."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _build_partition(folder, number, pieces, dim, block_length, method):
    """Builds partition `number` from its pieces ((ids, boxes) pairs, in input order)
    under a temporary name beside its file, renamed into place only when the tree is
    complete and synced: a task killed half-way, or run again by the scheduler, never
    leaves a half-written partition. The tree is written without syncs of its own and
    synced once whole: a file nobody opens before the rename needs no journal's
    ordering, only its bytes on the disk before its name. The folder is synced once
    for all the partitions, before the manifest is written."""
    name = partition_file(number)

    def build():
        loaded = [p.load() if isinstance(p, _Rows) else p for p in pieces]
        ids = np.concatenate([p[0] for p in loaded]) if loaded else np.empty(0, np.int64)
        boxes = (
            np.concatenate([p[1] for p in loaded]) if loaded else np.empty((0, 2 * dim), np.float32)
        )
        boxes = np.ascontiguousarray(boxes, dtype=np.float32).reshape(-1, 2 * dim)
        target = os.path.join(folder, name)
        temp = os.path.join(folder, ".%s.%s.tmp" % (name, uuid.uuid4().hex[:12]))
        try:
            with Tree.create(temp, dim=dim, block_length=block_length, interleaved=False, sync=False) as tree:
                if len(ids):
                    if method == "insert":
                        tree.insert_many(ids, boxes)
                    else:
                        tree.insert_many(ids, boxes, pack=method)
            _sync_path(temp)
            os.replace(temp, target)
        except BaseException:
            if os.path.exists(temp):
                os.unlink(temp)
            raise
        cover = None
        if len(ids):
            # Whole rows reduce faster than every other column; min and max are exact.
            cover = boxes.min(axis=0)
            cover[1::2] = boxes.max(axis=0)[1::2]
            cover = [float(v) for v in cover]
        return {
            "file": name,
            "count": int(len(ids)),
            "cover": cover,
            "bytes": os.path.getsize(target),
            "sha256": _file_sha256(target),
        }

    # A failure comes back as a value, so that every other partition's task still ends
    # (and its file can be removed) before the build reports it.
    try:
        return _in_partition(name, build)
    except (Error, OSError) as e:
        return {"error": e}


# A window task answers its windows in blocks of this many: a Dask worker hands freed
# memory back to the system at once (MALLOC_TRIM_THRESHOLD_), so every array of more
# than 128 KiB is pages fresh from it; a block's arrays stay below that and are used
# again. (A k-NN task's arrays are a few per point and its searches longer: blocks of
# points made it slower.)
WINDOW_BLOCK = 2048


def _range_chunk(paths, names, checksums, covers, windows):
    """_range_block's answers for every block of WINDOW_BLOCK windows, joined; the
    counts and the I/O in the narrowest type that holds them, as they travel back."""
    if len(windows) <= WINDOW_BLOCK:
        ids, counts, io = _range_block(paths, names, checksums, covers, windows)
    else:
        blocks = [_range_block(paths, names, checksums, covers, windows[lo : lo + WINDOW_BLOCK])
                  for lo in range(0, len(windows), WINDOW_BLOCK)]
        ids, counts, io = (np.concatenate(parts) for parts in zip(*blocks))
    return ids, _narrow(counts), _narrow(io)


def _narrow(values):
    """values (integers >= 0) as the smallest unsigned type that holds them."""
    top = int(values.max()) if len(values) else 0
    for kind in (np.uint8, np.uint16, np.uint32):
        if top <= np.iinfo(kind).max:
            return values.astype(kind)
    return values


def _range_block(paths, names, checksums, covers, windows):
    """The window queries of one chunk, answered whole on the worker: every window asks
    the partitions whose cover it meets, and their ids are merged here, so that only
    the final answers travel. Returns (ids, counts, io): the chunk's ids window after
    window, each window's ascending (int32), how many each window has, and each
    window's I/O summed over partitions."""
    m = len(windows)
    io = np.zeros(m, np.int64)
    # Only the covers that meet the chunk's bounds can meet one of its near windows.
    if m:
        bounds = np.empty((1, windows.shape[1]), windows.dtype)
        bounds[0, 0::2] = windows[:, 0::2].min(axis=0)
        bounds[0, 1::2] = windows[:, 1::2].max(axis=0)
        near = np.flatnonzero(_meets(bounds, covers)[0])
    else:
        near = np.empty(0, np.int64)
    meet = _meets(windows, covers[near])
    asked = np.flatnonzero(meet.any(axis=0)).tolist()
    rows_asked, found, found_counts = [], [], []
    for column in asked:
        j = int(near[column])
        rows = np.flatnonzero(meet[:, column])

        def run(path=paths[j], checksum=checksums[j], asked=windows[rows]):
            return _partition_tree(path, checksum)._query_runs(asked)

        ids, counts, cost = _in_partition(names[j], run)
        io[rows] += cost
        rows_asked.append(rows)
        found.append(ids)
        found_counts.append(counts)
    if len(asked) == 1:  # one partition: its answers are already window after window
        counts = np.zeros(m, np.int32)
        counts[rows_asked[0]] = found_counts[0]
        return found[0], counts, io
    ids, counts = _core._merge_window_answers(m, rows_asked, found, found_counts)
    return ids, counts, io


def _knn_chunk(paths, names, checksums, covers, points, k, search):
    """The k-nearest queries of one chunk, answered whole on the worker. Each point
    asks the partition whose cover is nearest first, then every other partition whose
    cover lies within its k-th distance so far; the answers merge here. Returns (ids,
    distances, io) for the chunk's points: m x k (int32 ids, -1 past the last object;
    float32 squared distances, inf there) and each point's I/O summed over partitions."""
    n = len(points)
    ids_out = np.full((n, k), -1, np.int32)
    dist_out = np.full((n, k), np.inf, np.float32)
    io = np.zeros(n, np.int64)
    cover_dist = _mindist_sq(points, covers)  # n x partitions
    first = np.argmin(cover_dist, axis=1)  # the nearest cover; ties to the earlier partition
    candidates = []  # (rows, partition column, ids, distances)

    def ask(choice):
        for j in np.flatnonzero(choice.any(axis=0)).tolist():
            rows = np.flatnonzero(choice[:, j])

            def run(path=paths[j], checksum=checksums[j], asked=points[rows]):
                return _partition_tree(path, checksum).knn_many(asked, k, search=search)

            found, distances, cost = _in_partition(names[j], run)
            io[rows] += cost
            candidates.append((rows, j, found, distances))

    chosen = np.zeros(cover_dist.shape, bool)
    chosen[np.arange(n), first] = True
    ask(chosen)
    kth = np.full(n, np.inf, np.float32)
    for rows, _, _, distances in candidates:
        kth[rows] = distances[:, k - 1]
    ask((cover_dist <= kth[:, None]) & ~chosen)

    # A point one partition answered takes its answer as it is; the others merge.
    answers = np.zeros(n, np.int64)
    for rows, _, _, _ in candidates:
        answers[rows] += 1
    point_of, column, position, found, distances = [], [], [], [], []
    for rows, j, f, dist in candidates:
        alone = answers[rows] == 1
        ids_out[rows[alone]] = f[alone]
        dist_out[rows[alone]] = dist[alone]
        filled = (f >= 0) & ~alone[:, None]
        r, pos = np.nonzero(filled)
        point_of.append(rows[r])
        column.append(np.full(len(r), j))
        position.append(pos)
        found.append(f[filled])
        distances.append(dist[filled])
    point_of = np.concatenate(point_of)
    column = np.concatenate(column)
    position = np.concatenate(position)
    found = np.concatenate(found)
    distances = np.concatenate(distances)
    near = cover_dist[point_of, column]
    # Equal distances: the nearer cover first, then the earlier partition, then the
    # partition's own order.
    order = np.lexsort((position, column, near, distances, point_of))
    point_of, found, distances = point_of[order], found[order], distances[order]
    starts = np.searchsorted(point_of, np.arange(n))
    rank = np.arange(len(point_of)) - starts[point_of]
    keep = rank < k
    ids_out[point_of[keep], rank[keep]] = found[keep]
    dist_out[point_of[keep], rank[keep]] = distances[keep]
    return ids_out, dist_out, io


def _join_group(pairs, within, lower_first=False):
    """Joins a group of partition pairs, (path_a, checksum_a, path_b, checksum_b, name)
    each, on one worker. Returns (keys, io_a, io_b) over the group's pairs: each pair
    (a, b) as one int64 key, a in the high half and b + 2^31 in the low, sorted here so
    that the client only merges the groups' runs; with lower_first, each pair's lower
    id as a.

    On a worker of one thread the trees are the ones the process keeps open between
    tasks (the group is the only user, and the next join or batch finds them open).
    Elsewhere each is opened once for the group and closed after it: a join holds both
    trees' locks for the whole traversal, so threads sharing a kept tree would wait for
    each other where trees of their own let them run side by side."""
    keep_open = _one_thread_worker()
    opened = {}

    def tree(path, checksum):
        if keep_open:
            return _partition_tree(path, checksum)
        if path not in opened:
            opened[path] = _open_readonly(path)
        return opened[path]

    ids_a, ids_b, io_a, io_b = [np.empty(0, np.int64)], [np.empty(0, np.int64)], 0, 0
    try:
        for path_a, checksum_a, path_b, checksum_b, name in pairs:

            def run(path_a=path_a, checksum_a=checksum_a, path_b=path_b, checksum_b=checksum_b):
                return tree(path_a, checksum_a).join(tree(path_b, checksum_b), within=within)

            a, b, cost_a, cost_b = _in_partition(name, run)
            ids_a.append(a.astype(np.int64))
            ids_b.append(b.astype(np.int64))
            io_a += int(cost_a)
            io_b += int(cost_b)
    finally:
        for opened_tree in opened.values():
            opened_tree.close()
    a, b = np.concatenate(ids_a), np.concatenate(ids_b)
    if lower_first:
        a, b = np.minimum(a, b), np.maximum(a, b)
    keys = (a << 32) | (b + 2**31)
    keys.sort()
    return keys, io_a, io_b


def _one_thread_worker():
    """Whether this task runs on a distributed worker of one thread."""
    try:
        from distributed import get_worker

        worker = get_worker()
        state = getattr(worker, "state", None)  # where newer releases keep it
        return (state.nthreads if hasattr(state, "nthreads") else worker.nthreads) == 1
    except Exception:  # not on a worker (threads of the client's process), or no distributed
        return False


def _check_partition(path, name, entry):
    def run():
        problems = []
        size = os.path.getsize(path)
        if size != entry["bytes"]:
            problems.append("is %d bytes long, the manifest says %d" % (size, entry["bytes"]))
        elif _file_sha256(path) != entry["sha256"]:
            problems.append("differs from the file the index was built with (its checksum changed)")
        return problems

    if not os.path.exists(path):
        raise FileError("partition %s: %s is missing" % (name, path))
    return _in_partition(name, run)


# ---------------------------------------------------------------------------------
# Tiles: STR over a sample of centres.


def _centres(boxes):
    return (boxes[:, 0::2].astype(np.float64) + boxes[:, 1::2]) * 0.5


def _str_cuts(sample, parts, dim, d):
    """A cutting tree of `parts` tiles for the sample's centres, from dimension dim on:
    ("leaf", tile) or ("cut", dim, cut values, children). Slab i holds the centres c
    with cuts[i-1] <= c < cuts[i]."""
    if parts == 1:
        return ("leaf",)
    if dim == d - 1:
        slabs = parts
    else:
        slabs = 1
        while slabs ** (d - dim) < parts:
            slabs += 1
    shares = [parts // slabs + (1 if i < parts % slabs else 0) for i in range(slabs)]
    order = np.sort(sample[:, dim], kind="stable")
    n = len(order)
    cuts = []
    done = 0
    for share in shares[:-1]:
        done += share
        cuts.append(float(order[min(n - 1, (n * done) // parts)]) if n else 0.0)
    cuts = np.asarray(cuts, np.float64)
    slab_of = np.searchsorted(cuts, sample[:, dim], side="right")
    children = [_str_cuts(sample[slab_of == i], shares[i], dim + 1, d) for i in range(slabs)]
    return ("cut", dim, cuts, children)


def _tiles_of(cuts, d):
    """The tiles of a cutting tree in tile order, each 2d bounds (None: unbounded)."""
    tiles = []

    def walk(node, bounds):
        if node[0] == "leaf":
            tiles.append(list(bounds))
            return
        _, dim, values, children = node
        for i, child in enumerate(children):
            b = list(bounds)
            if i > 0:
                b[2 * dim] = float(values[i - 1])
            if i < len(values):
                b[2 * dim + 1] = float(values[i])
            walk(child, b)

    walk(cuts, [None] * (2 * d))
    return tiles


def _cut_levels(cuts, d):
    """The cutting tree as d tables for _tile_numbers, one per level (a node at depth i
    cuts dimension i): every node's cut values (a row padded with +inf) and the number
    of its first child on the next level, its children numbered one after another. A
    leaf above the last level hands its rows down through nodes without cuts, so that
    the last level's numbers are the tiles, in the order _tiles_of lists them."""
    levels = [[] for _ in range(d)]
    tiles = [0]

    def place(node, depth):
        if depth == d:
            tiles[0] += 1
            return tiles[0] - 1
        index = len(levels[depth])
        entry = [np.empty(0, np.float64), 0]
        levels[depth].append(entry)
        if node[0] == "leaf":
            entry[1] = place(node, depth + 1)
        else:
            entry[0] = np.asarray(node[2], np.float64)
            entry[1] = [place(child, depth + 1) for child in node[3]][0]
        return index

    place(cuts, 0)
    tables = []
    for nodes in levels:
        table = np.full((len(nodes), max(len(values) for values, _ in nodes)), np.inf)
        for i, (values, _) in enumerate(nodes):
            table[i, : len(values)] = values
        tables.append((table, np.array([first for _, first in nodes], np.intp)))
    return tables


def _tile_numbers(levels, boxes):
    """The tile of every box's centre (boxes n x 2d, per dimension), from _cut_levels:
    level by level, a box goes to the child of its node whose slab holds its centre,
    the count of the node's cuts at or below the centre (as a search of the cuts on
    the right side counts them), with no sort or grouping of the rows."""
    node = np.zeros(len(boxes), np.intp)
    for dim, (table, first) in enumerate(levels):
        centre = (boxes[:, 2 * dim].astype(np.float64) + boxes[:, 2 * dim + 1]) * 0.5
        slab = first[node] if len(first) > 1 else np.full(len(boxes), first[0], np.intp)
        for cut in table.T:
            slab += (cut[node] if len(cut) > 1 else cut[0]) <= centre
        node = slab
    return node


def _sample_rows(n, size, seed):
    if n <= size:
        return np.arange(n)
    return np.sort(np.random.default_rng(seed).choice(n, size, replace=False))


def _in_threads(fn, n):
    """fn(lo, hi) over row ranges of about CHUNK_ROWS rows each, in threads of this
    process (NumPy lets them run at once); the results in order."""
    bounds = list(range(0, n, CHUNK_ROWS)) + [n]
    ranges = list(zip(bounds[:-1], bounds[1:]))
    if len(ranges) <= 1:
        return [fn(lo, hi) for lo, hi in ranges]
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(min(len(ranges), CLIENT_THREADS, os.cpu_count() or 1)) as pool:
        return list(pool.map(lambda r: fn(*r), ranges))


def _tile_order(boxes, cuts, parts):
    """(order, ends): the rows grouped by tile, every tile's rows in input order, and
    where each tile's rows end in that order. Each thread numbers and sorts its own
    range of rows (a stable sort of small numbers is a radix sort); the ranges' runs
    then join tile by tile, range by range, which keeps the input order in each tile."""
    levels = _cut_levels(cuts, boxes.shape[1] // 2)

    def sort(lo, hi):
        tile = _tile_numbers(levels, boxes[lo:hi])
        small = tile.astype(np.uint16) if parts <= 1 << 16 else tile
        return np.argsort(small, kind="stable") + lo, np.bincount(tile, minlength=parts)

    runs = _in_threads(sort, len(boxes))
    if not runs:
        return np.empty(0, np.intp), np.zeros(parts, np.int64)
    counts = np.array([c for _, c in runs])  # ranges x tiles
    ends = np.cumsum(counts.sum(axis=0))
    if len(runs) == 1:
        return runs[0][0], ends
    pieces = [np.split(local, np.cumsum(c)[:-1]) for local, c in runs]
    return np.concatenate([piece[t] for t in range(parts) for piece in pieces]), ends


def _split_by_tile(chunk, cuts, parts):
    """(ids, boxes) of each tile, every tile's rows in input order."""
    ids, boxes = chunk
    order, ends = _tile_order(boxes, cuts, parts)
    starts = np.concatenate([[0], ends[:-1]])
    return [(ids[order[a:b]], np.take(boxes, order[a:b], axis=0)) for a, b in zip(starts.tolist(), ends.tolist())]


class _Rows:
    """Some rows of the objects of an in-memory build, the rows lo .. hi of the tile
    order: the arrays themselves and that order in this process (threads), or a file
    the client wrote into the index's folder for the workers to read (a cluster), the
    rows already in tile order, so that each task reads only its own rows, in one
    piece, and nothing is pickled through the scheduler."""

    def __init__(self, source, n, d, lo, hi):
        self.source, self.n, self.d, self.lo, self.hi = source, n, d, lo, hi

    def load(self):
        if isinstance(self.source, tuple):
            ids, boxes, order = self.source
            rows = order[self.lo : self.hi]
            return ids[rows], np.take(boxes, rows, axis=0)  # take: far faster than indexing rows
        return _staged_rows(self.source, self.n, self.d, self.lo, self.hi)


def _staged_rows(path, n, d, lo, hi):
    """Rows lo .. hi of what a client staged in path: n int64 ids, then the n x 2d
    float32 boxes, both in tile order."""
    count = hi - lo
    with open(path, "rb") as f:
        f.seek(8 * lo)
        ids = np.fromfile(f, np.int64, count)
        f.seek(8 * n + 8 * d * lo)
        boxes = np.fromfile(f, np.float32, 2 * d * count)
    if len(ids) != count or len(boxes) != 2 * d * count:
        raise FileError("%s ends before row %d: the rows staged for the build were cut short" % (path, hi))
    return ids, boxes.reshape(count, 2 * d)


def _stage(path, ids, boxes, order):
    """Writes ids and boxes in the given order for _staged_rows."""
    for _ in _stage_in_waves(path, ids, boxes, order, [(len(ids), None)]):
        pass


def _stage_in_waves(path, ids, boxes, order, waves):
    """Writes ids and boxes in the given order for _staged_rows, wave by wave: for each
    (end, value) of waves, the rows up to end (in that order), then yields value. Each
    wave's rows are written in threads, each gathering its share and writing it in place
    (not synced: the file lives for one build)."""
    n = len(ids)
    arrays = [(ids, 0), (boxes, 8 * n)]
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    except OSError as e:
        raise FileError("cannot write %s: %s" % (path, e.strerror)) from None

    def write(lo, hi):
        for a, at in arrays:
            row = a.itemsize * a.size // max(1, n)
            rows = np.take(a, order[lo:hi], axis=0)
            data = memoryview(rows).cast("B")
            done = 0
            while done < len(data):
                done += os.pwrite(fd, data[done:], at + row * lo + done)

    try:
        start = 0
        for end, value in waves:
            try:
                _in_threads(lambda lo, hi: write(start + lo, start + hi), end - start)
            except OSError as e:
                os.unlink(path)
                raise FileError("cannot write %s: %s" % (path, e.strerror)) from None
            start = end
            yield value
    finally:
        os.close(fd)


def _waves_of(count, first):
    """Tasks 0 .. count-1 cut into waves of first, 2 first, 4 first, ... tasks: (lo, hi)
    each. The first wave gives every slot a task at once; each after it is written while
    the ones before run."""
    waves, lo, size = [], 0, max(1, first)
    while lo < count:
        waves.append((lo, min(count, lo + size)))
        lo, size = lo + size, 2 * size
    return waves


# ---------------------------------------------------------------------------------
# Input: (ids, boxes), an n x (1 + 2d) array, a Dask array or DataFrame, or data-set files.


def _per_dimension(boxes, interleaved, d):
    """Boxes in the tree files' order low0, high0, low1, high1, ... (from min0, min1, ...,
    max0, max1, ... when interleaved)."""
    if not interleaved:
        return boxes
    out = np.empty_like(boxes)
    out[:, 0::2] = boxes[:, :d]
    out[:, 1::2] = boxes[:, d:]
    return out


def _checked_rows(ids, boxes, dim, where):
    """ids as int64 and boxes as float32 per-dimension rows; a bad row raises
    ArgumentError naming it, before anything is written."""
    ids = np.asarray(ids)
    if ids.ndim != 1 or len(ids) != len(boxes):
        raise ArgumentError("%s: %d ids for %d boxes" % (where, ids.size, len(boxes)))
    if len(ids) and ids.dtype.kind == "f":
        bad = np.flatnonzero(ids != np.floor(ids))
        if len(bad):
            raise ArgumentError("%s: row %d: the id %r is not an integer" % (where, bad[0], ids[bad[0]]))
    elif len(ids) and ids.dtype.kind not in "iu":
        raise ArgumentError("%s: ids must be integers, not %s" % (where, ids.dtype))
    if len(ids) and (ids.min() < -(2**31) or ids.max() > 2**31 - 1):
        out = np.flatnonzero((ids < -(2**31)) | (ids > 2**31 - 1))
        if len(out):
            raise ArgumentError("%s: row %d: the id %d is outside the 32-bit range" % (where, out[0], ids[out[0]]))
    ids = ids.astype(np.int64, copy=False)
    boxes = np.asarray(boxes, dtype=np.float32)
    # The least and greatest value are finite only when every value is (NaN included):
    # two fast passes, and a search for the row only when one fails.
    if len(boxes) and not (np.isfinite(boxes.min()) and np.isfinite(boxes.max())):
        finite = np.isfinite(boxes).all(axis=1)
        if not finite.all():
            row = int(np.flatnonzero(~finite)[0])
            raise ArgumentError("%s: row %d: the box holds a value that is not a finite number" % (where, row))
    if len(boxes):
        inverted = boxes[:, 0::2] > boxes[:, 1::2]
        if inverted.any():
            row, axis = np.argwhere(inverted)[0]
            raise ArgumentError("%s: row %d: low exceeds high in dimension %d" % (where, row, axis))
    return ids, np.ascontiguousarray(boxes)


def _in_memory(boxes, dim, interleaved):
    """(ids, boxes, d) from a pair (ids, boxes) or one n x (1 + 2d) array; None for
    other kinds of input."""
    if isinstance(boxes, tuple) and len(boxes) == 2:
        ids, rows = np.asarray(boxes[0]), np.asarray(boxes[1])
        if rows.ndim != 2 or rows.shape[1] % 2 or rows.shape[1] == 0:
            raise ArgumentError("boxes must be an n x 2d array, not of shape %s" % (rows.shape,))
    elif isinstance(boxes, np.ndarray) or (isinstance(boxes, list) and boxes and not isinstance(boxes[0], (str, os.PathLike))):
        table = np.asarray(boxes)
        if table.ndim != 2 or table.shape[1] < 3 or (table.shape[1] - 1) % 2:
            raise ArgumentError(
                "an array of objects must be n x (1 + 2d): an id, then the box; not of shape %s" % (table.shape,)
            )
        ids, rows = table[:, 0], table[:, 1:]
    else:
        return None
    d = rows.shape[1] // 2
    if dim is not None and dim != d:
        raise ArgumentError("the boxes have %d dimensions, not dim=%d" % (d, dim))
    rows = _per_dimension(np.asarray(rows, dtype=np.float32), interleaved, d)
    ids, rows = _checked_rows(ids, rows, d, "boxes")
    return ids, rows, d


def _read_data_set(path, dim):
    """A data-set text file: an integer id, then low and high per dimension."""
    with open(path, "rb") as f:
        text = f.read()
    try:
        values = np.array(text.split(), dtype=np.float64)
    except ValueError:
        raise CorruptFileError("%s: holds something that is not a number" % path) from None
    if len(values) % (1 + 2 * dim):
        raise CorruptFileError(
            "%s: %d values do not make whole records of an id and %d numbers" % (path, len(values), 2 * dim)
        )
    table = values.reshape(-1, 1 + 2 * dim)
    try:
        return _checked_rows(table[:, 0], table[:, 1:], dim, path)
    except ArgumentError as e:
        raise CorruptFileError(str(e)) from None


def _first_dimension(path):
    with open(path, "rb") as f:
        line = f.readline().split()
    if len(line) < 3 or (len(line) - 1) % 2:
        raise CorruptFileError("%s: the first record does not hold an id and low and high per dimension" % path)
    return (len(line) - 1) // 2


def _rows_of_frame(frame, d, interleaved):
    table = np.asarray(frame)
    return _checked_rows(table[:, 0], _per_dimension(table[:, 1:].astype(np.float32), interleaved, d), d, "boxes")


def _chunked(boxes, dim, interleaved):
    """(list of delayed (ids, boxes) chunks, d) for Dask collections and data-set files."""
    try:
        import dask.array as da
    except ImportError:
        da = None
    try:
        import dask.dataframe as dd
    except ImportError:
        dd = None
    if da is not None and isinstance(boxes, da.Array):
        if boxes.ndim != 2 or boxes.shape[1] < 3 or (boxes.shape[1] - 1) % 2:
            raise ArgumentError(
                "a Dask array of objects must be n x (1 + 2d): an id, then the box; not of shape %s" % (boxes.shape,)
            )
        d = (boxes.shape[1] - 1) // 2
        chunks = boxes.rechunk({1: -1}).to_delayed().ravel().tolist()
        return [dask.delayed(_rows_of_frame)(c, d, interleaved) for c in chunks], d
    if dd is not None and isinstance(boxes, dd.DataFrame):
        columns = len(boxes.columns)
        if columns < 3 or (columns - 1) % 2:
            raise ArgumentError(
                "a DataFrame of objects needs an id column, then the box's 2d columns; it has %d columns" % columns
            )
        d = (columns - 1) // 2
        return [dask.delayed(_rows_of_frame)(c, d, interleaved) for c in boxes.to_delayed()], d
    if isinstance(boxes, (list, tuple)) and boxes and all(isinstance(b, (str, os.PathLike)) for b in boxes):
        paths = [os.path.abspath(os.fspath(b)) for b in boxes]
        for p in paths:
            if not os.path.exists(p):
                raise FileError("data-set file %s does not exist" % p)
        d = dim if dim is not None else _first_dimension(paths[0])
        return [dask.delayed(_read_data_set)(p, d) for p in paths], d
    raise ArgumentError(
        "boxes must be a pair (ids, boxes), an n x (1 + 2d) NumPy array, a Dask array or DataFrame, "
        "or a list of data-set files; not %s" % type(boxes).__name__
    )


def _chunk_sample(chunk, fraction, seed):
    ids, boxes = chunk
    size = min(len(ids), int(math.ceil(len(ids) * fraction)))
    rows = _sample_rows(len(ids), size, seed)
    return len(ids), _centres(boxes[rows])


# ---------------------------------------------------------------------------------
# Query helpers.


def _mindist_sq(points, covers):
    """The squared minimum distance from every point (m x d) to every cover (p x 2d),
    in the trees' own arithmetic: single-precision differences, each square added in
    double and rounded back to single precision, dimension by dimension. A cover's
    distance is so never above the distance of an object inside it."""
    m, d = points.shape
    total = np.zeros((m, len(covers)), np.float32)
    # Blocks of rows through two arrays reused for every step: a new array for each
    # step was fresh pages in a worker, and the blocks stay in the processor's cache.
    block = max(1, min(m, 4096))
    nearest = np.empty((block, len(covers)), np.float32)
    wide = np.empty((block, len(covers)), np.float64)
    for lo in range(0, m, block):
        hi = min(m, lo + block)
        near, square, out = nearest[: hi - lo], wide[: hi - lo], total[lo:hi]
        for i in range(d):
            x = points[lo:hi, i : i + 1]
            np.maximum(x, covers[None, :, 2 * i], out=near)
            np.minimum(near, covers[None, :, 2 * i + 1], out=near)
            np.subtract(x, near, out=near, dtype=np.float32)
            np.square(near, out=square, dtype=np.float64)
            np.add(out, square, out=square, dtype=np.float64)
            np.copyto(out, square, casting="same_kind")
    return total


def _meets(windows, covers):
    """m x p: whether window i meets cover j (closed intervals)."""
    d = windows.shape[1] // 2
    meet = np.ones((len(windows), len(covers)), bool)
    for i in range(d):
        meet &= windows[:, None, 2 * i] <= covers[None, :, 2 * i + 1]
        meet &= windows[:, None, 2 * i + 1] >= covers[None, :, 2 * i]
    return meet


def _covers_near(a, b, within):
    """p x q: whether cover i of a and cover j of b meet, or with within=D lie within
    distance D of each other. Generous by a hair where rounding could decide: a pair
    asked for nothing costs a task, a pair left out would lose pairs."""
    d = a.shape[1] // 2
    gaps = np.zeros((len(a), len(b)), np.float64)
    for i in range(d):
        low_a, high_a = a[:, None, 2 * i].astype(np.float64), a[:, None, 2 * i + 1].astype(np.float64)
        low_b, high_b = b[None, :, 2 * i].astype(np.float64), b[None, :, 2 * i + 1].astype(np.float64)
        gap = np.maximum(np.maximum(low_b - high_a, low_a - high_b), 0.0)
        gaps += gap * gap
    if within is None:
        return gaps == 0.0
    return gaps <= within * within * (1 + 1e-6) + 1e-30


def _pair_work(cover_a, count_a, cover_b, count_b):
    """A guess at the work of joining two partitions: the objects of each that lie in
    the part of its cover the other's cover meets, by area (or by count where a cover
    has no area)."""
    d = len(cover_a) // 2
    share_a = share_b = 1.0
    for i in range(d):
        low = max(cover_a[2 * i], cover_b[2 * i])
        high = min(cover_a[2 * i + 1], cover_b[2 * i + 1])
        overlap = max(0.0, float(high) - float(low))
        width_a = float(cover_a[2 * i + 1]) - float(cover_a[2 * i])
        width_b = float(cover_b[2 * i + 1]) - float(cover_b[2 * i])
        share_a *= overlap / width_a if width_a > 0 else 1.0
        share_b *= overlap / width_b if width_b > 0 else 1.0
    return 1.0 + count_a * share_a + count_b * share_b


def _balanced_groups(work, count):
    """Items cut into at most `count` groups of about equal work (the largest first, each
    to the lightest group), each group's items in their order, the heaviest group
    first."""
    count = max(1, min(count, len(work)))
    loads = [0.0] * count
    groups = [[] for _ in range(count)]
    for item in sorted(range(len(work)), key=lambda i: -work[i]):
        g = loads.index(min(loads))
        loads[g] += work[item]
        groups[g].append(item)
    heaviest = sorted(range(count), key=lambda g: -loads[g])
    return [sorted(groups[g]) for g in heaviest if groups[g]]


def _float_rows(values, cols, what):
    a = np.asarray(values, dtype=np.float32)
    if a.ndim == 1 and a.size == cols:
        a = a.reshape(1, cols)
    if a.ndim != 2 or a.shape[1] != cols:
        raise ArgumentError("%s must be an n x %d array, not of shape %s" % (what, cols, a.shape))
    if not np.isfinite(a).all():
        row = int(np.flatnonzero(~np.isfinite(a).all(axis=1))[0])
        raise ArgumentError("%s: row %d holds a value that is not a finite number" % (what, row))
    return np.ascontiguousarray(a)


# ---------------------------------------------------------------------------------


class PartitionedIndex:
    """A folder of Quillon trees, one per tile of the space, and the manifest that lists
    them. Make one with PartitionedIndex.build or PartitionedIndex.open."""

    def __init__(self, folder, manifest, client=None, interleaved=True):
        self.folder = os.path.abspath(os.fspath(folder))
        self.manifest = manifest
        self.client = client
        self.interleaved = bool(interleaved)
        self.dimension = manifest["dimension"]
        self.block_length = manifest["block_length"]
        self.method = manifest["method"]
        self.partitions = manifest["partitions"]
        self._live = [i for i, p in enumerate(self.partitions) if p["count"] > 0]
        self._slots_seen = None  # (client, when, slots)
        d = self.dimension
        self._covers = (
            np.array([self.partitions[i]["cover"] for i in self._live], np.float32).reshape(-1, 2 * d)
        )

    def __repr__(self):
        return "<quillon.dask.PartitionedIndex %s: %d objects in %d partitions>" % (
            self.folder,
            len(self),
            len(self.partitions),
        )

    def __len__(self):
        return sum(p["count"] for p in self.partitions)

    @property
    def data_count(self):
        return len(self)

    def path_of(self, number):
        return os.path.join(self.folder, self.partitions[number]["file"])

    # -- building -----------------------------------------------------------------

    @classmethod
    def build(
        cls,
        boxes,
        folder,
        partitions=16,
        method="str",
        block_length=1024,
        client=None,
        dim=None,
        interleaved=True,
    ):
        """Builds a partitioned index of `partitions` trees in folder.

        boxes is a pair (ids, boxes) with boxes n x 2d, one n x (1 + 2d) array of an id and
        the box per row (NumPy, or a Dask array), a Dask DataFrame of such columns, or a
        list of data-set files (an integer id, then low and high per dimension). Boxes
        are min0, min1, ..., max0, max1, ... (interleaved=True, the default, as Tree and
        shapely's bounds take them), or low0, high0, low1, high1, ... as in the tree
        files with interleaved=False (data-set files are always the latter); the index
        takes its windows in the same order.

        method is "str" or "hilbert" (packed trees) or "insert" (one insertion per object,
        in input order); block_length as in Tree.create. The tiles are cut with STR from a
        sample of the box centres, about n/partitions objects each; a tile may stay
        empty (many equal centres). Each partition's tree is built by one task into
        folder/part-NNNNN.tree under a temporary name and renamed when complete; the
        manifest is written last, so a build that fails or is interrupted never leaves
        an index that opens. A folder that already holds an index is refused."""
        if method not in METHODS:
            raise ArgumentError('method must be "str", "hilbert" or "insert", not %r' % (method,))
        if isinstance(partitions, bool) or not isinstance(partitions, (int, np.integer)):
            raise ArgumentError("partitions must be a whole number, not %r" % (partitions,))
        if not 1 <= partitions <= MAX_PARTITIONS:
            raise ArgumentError("partitions must lie in 1 .. %d, not %d" % (MAX_PARTITIONS, partitions))
        partitions = int(partitions)
        client = _client_of(client)
        folder = os.path.abspath(os.fspath(folder))
        _prepare_folder(folder)
        runner = _runner(client)

        memory = _in_memory(boxes, dim, interleaved)
        staged = None
        if memory is not None:
            ids, rows, d = memory
            _check_block_length(d, block_length)
            sample = _centres(rows[_sample_rows(len(ids), max(SAMPLE_MIN, SAMPLE_PER_PARTITION * partitions), 0)])
            cuts = _str_cuts(sample, partitions, 0, d)
            n = len(ids)
            order, ends = _tile_order(rows, cuts, partitions)
            if runner.client is None:
                source = (ids, rows, order)
            else:
                # The workers read their rows from the folder they must reach anyway.
                source = staged = os.path.join(folder, ".input-%s.tmp" % uuid.uuid4().hex[:12])
            starts = np.concatenate([[0], ends[:-1]]).tolist()
            build_inputs = [
                [_Rows(source, n, d, a, b)] if b > a else [] for a, b in zip(starts, ends.tolist())
            ]
        else:
            chunks, d = _chunked(boxes, dim, interleaved)
            _check_block_length(d, block_length)
            # Read once, kept where they were read, for the sample and then the split.
            if runner.client is None:
                chunks = list(dask.persist(*chunks, scheduler="threads"))
            else:
                chunks = runner.client.persist(chunks)
            sample_size = max(SAMPLE_MIN, SAMPLE_PER_PARTITION * partitions)
            counts_and_samples = _compute(runner, [dask.delayed(lambda c: len(c[0]))(c) for c in chunks])
            n = int(sum(counts_and_samples))
            fraction = min(1.0, sample_size / n) if n else 1.0
            samples = _compute(
                runner, [dask.delayed(_chunk_sample)(c, fraction, i) for i, c in enumerate(chunks)]
            )
            sample = np.concatenate([s for _, s in samples]) if samples else np.empty((0, d))
            cuts = _str_cuts(sample, partitions, 0, d)
            split = [dask.delayed(_split_by_tile, nout=partitions)(c, cuts, partitions) for c in chunks]
            build_inputs = [[s[t] for s in split] for t in range(partitions)]
        tiles = _tiles_of(cuts, d)

        if memory is not None:
            tasks = [
                ("partition " + partition_file(t), _build_partition, (folder, t, build_inputs[t], d, block_length, method))
                for t in range(partitions)
            ]
            if staged is not None:
                # Each wave of partitions goes out once its rows are written: the workers
                # build the first while the client writes the rest.
                waves = _waves_of(partitions, runner.slots())
                tasks = _stage_in_waves(staged, ids, rows, order,
                                        [(int(ends[hi - 1]), tasks[lo:hi]) for lo, hi in waves])
            try:
                built = runner.run(tasks, "build")
            except BaseException:
                _remove_partitions(folder, partitions)
                raise
            finally:
                if staged is not None:
                    if not isinstance(tasks, list):
                        tasks.close()  # its file closed now, however far the waves went
                    if os.path.exists(staged):
                        os.unlink(staged)
        else:
            graph = [
                dask.delayed(_build_partition, pure=False)(folder, t, build_inputs[t], d, block_length, method)
                for t in range(partitions)
            ]
            try:
                built = _compute(runner, graph)
            except BaseException:
                _remove_partitions(folder, partitions)
                raise

        failed = [entry["error"] for entry in built if "error" in entry]
        if failed:
            _remove_partitions(folder, partitions)
            raise failed[0]
        for entry, tile in zip(built, tiles):
            entry["tile"] = tile
        # Every partition's rename on the disk before the manifest that lists it.
        _sync_path(folder)
        manifest = {
            "format": FORMAT_NAME,
            "version": FORMAT_VERSION,
            "dimension": d,
            "block_length": block_length,
            "method": method,
            "count": int(n),
            "partitions": [
                {k: e[k] for k in ("file", "tile", "cover", "count", "bytes", "sha256")} for e in built
            ],
        }
        _write_manifest(folder, manifest)
        return cls(folder, manifest, client, interleaved)

    # -- opening ------------------------------------------------------------------

    @classmethod
    def open(cls, folder, client=None, verify=True, interleaved=True):
        """Opens the index in folder: reads its manifest and checks every partition file
        against it (present, of its length and, with verify=True, of its checksum); a
        missing file raises FileError, a changed one CorruptFileError, both naming the
        partition. The checks run as tasks where the queries run. interleaved as in
        build: the order of the windows' numbers."""
        client = _client_of(client)
        folder = os.path.abspath(os.fspath(folder))
        manifest = _read_manifest(folder)
        index = cls(folder, manifest, client, interleaved)
        runner = _runner(client)
        tasks = []
        for i, p in enumerate(index.partitions):
            path = index.path_of(i)
            if not os.path.exists(path):
                raise FileError("partition %s: %s is missing" % (p["file"], path))
            entry = dict(p) if verify else dict(p, sha256=None)
            tasks.append(("partition " + p["file"], _check_partition if verify else _check_size, (path, p["file"], entry)))
        for p, problems in zip(index.partitions, runner.run(tasks, "check")):
            if problems:
                raise CorruptFileError("partition %s: %s" % (p["file"], problems[0]))
        return index

    # -- queries ------------------------------------------------------------------

    def _batch(self, runner, n, least, row_bytes):
        """Row ranges [lo, hi) that cut a batch of n queries (row_bytes each) into tasks:
        one per slot of the cluster, none smaller than `least` queries, and none whose
        queries take more than TASK_BYTES (Dask ships a task's arguments through the
        scheduler, and warns of large ones)."""
        count = max(1, min(CHUNKS_PER_SLOT * self._slots(runner), -(-n // least)), -(-n * row_bytes // TASK_BYTES))
        return np.linspace(0, n, count + 1).astype(np.int64).tolist()

    def _slots(self, runner):
        """runner.slots(), asked of a cluster's scheduler at most once a second: the
        round trip cost more than a small batch's merge, and a stale count only sizes
        the tasks."""
        now = time.monotonic()
        seen = self._slots_seen
        if seen is None or seen[0] is not runner.client or now - seen[1] >= 1.0:
            seen = self._slots_seen = (runner.client, now, runner.slots())
        return seen[2]

    def _chunk_name(self, what, lo, hi, reads, verb="reading"):
        """What a chunk task reads, for the message of a lost worker: computed only then."""

        def name():
            files = [self.partitions[self._live[j]]["file"] for j in np.flatnonzero(reads(lo, hi)).tolist()]
            listed = ", ".join(files) if len(files) <= 4 else "%s, ... %s (%d partitions)" % (
                ", ".join(files[:2]), files[-1], len(files))
            return "%s %d to %d of the batch, %s %s" % (what, lo, hi - 1, verb, listed or "no partition")

        return name

    def _window_batch(self, windows, take):
        """Sends a batch of windows out (n x 2d in the index's box order) and calls
        take(order, lo, hi, answer) as each task's answer arrives: answer is
        _range_chunk's for the windows order[lo:hi]. The batch is cut into one task per
        slot of near windows: each worker reads fewer partitions, and reads the same
        nodes one window after another. Returns n."""
        d = self.dimension
        windows = _per_dimension(_float_rows(windows, 2 * d, "windows"), self.interleaved, d)
        n = len(windows)
        if n == 0 or not self._live:
            return n
        runner = _runner(self.client)
        bounds = self._batch(runner, n, LEAST_WINDOWS_PER_TASK, windows.itemsize * windows.shape[1])
        paths, names, checksums = self._live_paths()
        order = _core._z_order(windows, self._covers, True)
        windows = windows[order]
        reads = lambda lo, hi: _meets(windows[lo:hi], self._covers).any(axis=0)  # noqa: E731
        tasks = [
            (self._chunk_name("windows", lo, hi, reads), _range_chunk, (paths, names, checksums, self._covers, windows[lo:hi]))
            for lo, hi in zip(bounds, bounds[1:])
        ]
        runner.run(tasks, "range", lambda i, answer: take(order, bounds[i], bounds[i + 1], answer))
        return n

    def range_many(self, windows):
        """One window query per row of windows (n x 2d: min0, min1, ..., max0, max1, ...,
        or low0, high0, ... when the index was opened with interleaved=False). The batch
        is cut into one task per worker thread of near windows; on its worker, each
        window asks only the partitions whose cover it meets, and the answers merge
        there. Returns (ids, io) as Tree.range_many: a list of n ascending id arrays and
        the n windows' I/O, summed over partitions."""
        n, rows, found, counts, io = self._window_runs(windows)
        return _core._task_runs_as_arrays(n, rows, found, counts), io

    def _window_runs(self, windows):
        """The answers of a batch of windows as (n, rows, found, counts, io): for each
        task, the windows it answered (their rows in the batch), its ids (int32, each
        window's ascending, window after window) and how many each window has; and every
        window's I/O."""
        rows, found, counts, io = [], [], [], []

        def take(order, lo, hi, answer):
            ids, chunk_counts, cost = answer
            rows.append(order[lo:hi])
            found.append(ids)
            counts.append(chunk_counts)
            io.append(cost)

        n = self._window_batch(windows, take)
        if not rows:  # no window, or no partition holds an object: nothing was asked
            rows, found, counts, io = [np.arange(n)], [np.empty(0, np.int32)], [np.zeros(n, np.int32)], []
        cost = np.zeros(n, np.int64)
        for r, c in zip(rows, io):
            cost[r] = c
        return n, rows, found, counts, cost

    def query(self, windows, with_io=False):
        """Window queries in bulk, as Tree.query: for windows (n x 2d in the index's box
        order, or one box), a (2, m) int64 array of (input row, id) pairs of every
        object whose box meets its row's window, by row and then ascending id; no array
        per window is made, so the client's share of a large batch is one pass over the
        ids. with_io=True returns (pairs, io) with io the n windows' I/O."""
        n, rows, found, counts, io = self._window_runs(windows)
        pairs = _core._task_runs_as_pairs(n, rows, found, counts)
        return (pairs, io) if with_io else pairs

    def knn_many(self, points, k, search="bf"):
        """The k nearest objects of every row of points (n x d), by squared minimum
        distance to their boxes. The batch is cut into a few tasks of consecutive points;
        on its worker, each point first asks the partition whose cover is nearest, then
        only the partitions whose cover lies within its k-th distance, and the answers
        merge there: one round trip for the whole batch.

        Returns (ids, distances, io) as Tree.knn_many: n x k arrays (rows end in id -1 and
        distance inf when the index holds fewer than k objects) and the I/O per point,
        summed over the partitions asked. The distances are those of one tree over all
        the objects. Equal distances rank as one tree ranks them, the one met first
        first: within a partition, in its tree's order; across partitions, the partition
        whose cover is nearer to the point first, then the earlier partition of the
        manifest."""
        d = self.dimension
        points = _float_rows(points, d, "points")
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or not 1 <= k <= 1000000:
            raise ArgumentError("k must lie in 1 .. 1000000, not %r" % (k,))
        k = int(k)
        n = len(points)
        ids_out = np.full((n, k), -1, np.int64)
        dist_out = np.full((n, k), np.inf, np.float32)
        io = np.zeros(n, np.int64)
        if n == 0 or not self._live:
            return ids_out, dist_out, io
        runner = _runner(self.client)
        bounds = self._batch(runner, n, LEAST_POINTS_PER_TASK, points.itemsize * points.shape[1])
        paths, names, checksums = self._live_paths()
        order = _core._z_order(points, self._covers, False)
        points = points[order]

        def reads(lo, hi):  # at least the nearest cover of each point
            near = _mindist_sq(points[lo:hi], self._covers)
            return np.isin(np.arange(len(self._live)), np.argmin(near, axis=1))

        tasks = [
            (self._chunk_name("points", lo, hi, reads, "reading first"), _knn_chunk,
             (paths, names, checksums, self._covers, points[lo:hi], k, search))
            for lo, hi in zip(bounds, bounds[1:])
        ]

        def take(i, answer):
            found, distances, cost = answer
            rows = order[bounds[i] : bounds[i + 1]]
            ids_out[rows] = found
            dist_out[rows] = distances
            io[rows] = cost

        runner.run(tasks, "knn", take)
        return ids_out, dist_out, io

    def release(self):
        """Closes the trees of this index's partitions that the workers (and this
        process) keep open between batches; each also closes by itself after
        OPEN_TREE_IDLE_SECONDS unused, or when its file changes. For a program that
        needs a partition alone (a writer), or before the folder goes. The index stays
        usable: the next batch opens what it needs. Returns how many trees were closed."""
        closed = _forget_trees(self.folder)
        client = _runner(self.client).client
        if client is not None:
            closed += sum(client.run(_forget_trees, self.folder).values())
        return closed

    def _live_paths(self):
        """The paths, file names and checksums of the partitions that hold objects."""
        return ([self.path_of(i) for i in self._live], [self.partitions[i]["file"] for i in self._live],
                [self.partitions[i].get("sha256") for i in self._live])

    def join(self, other, within=None):
        """Spatial join: every pair (a, b), a of this index and b of other (an index of
        the same dimension), whose boxes meet, touching included; with within=D, whose
        boxes lie within distance D (the minimum distance, not squared). Partitions are
        joined pair by pair, only where their covers meet (or lie within D), each pair by
        the trees' synchronized traversal (Tree.join); the pairs go to a few tasks of
        about equal work. Every object lives in one partition of its index, so every
        pair is found by exactly one partition pair and reported once.

        Returns (ids_a, ids_b, io_a, io_b) as Tree.join does, the pairs sorted by ids_a,
        then ids_b, and the node reads on each index summed over its partitions. other
        may be this index itself: a self-join, each unordered pair of distinct objects
        once with the lower id in ids_a, every read counted in io_a."""
        if not isinstance(other, PartitionedIndex):
            raise ArgumentError("join needs another PartitionedIndex, not %s" % type(other).__name__)
        if other.dimension != self.dimension:
            raise ArgumentError(
                "cannot join an index of %d dimensions with one of %d" % (self.dimension, other.dimension)
            )
        if within is not None:
            within = float(within)
            if not (within >= 0.0) or math.isinf(within):
                raise ArgumentError("within must be a finite number >= 0 (or None)")
        same = other is self or other.folder == self.folder
        near = _covers_near(self._covers, other._covers, within)
        pairs, work = [], []
        for i, a in enumerate(self._live):
            for j, b in enumerate(other._live):
                if not near[i, j] or (same and b < a):
                    continue
                name_a = self.partitions[a]["file"]
                name_b = other.partitions[b]["file"]
                name = name_a if same and a == b else "%s with %s of %s" % (name_a, name_b, other.folder)
                pairs.append((self.path_of(a), self.partitions[a].get("sha256"), other.path_of(b),
                              other.partitions[b].get("sha256"), name))
                work.append(_pair_work(self._covers[i], self.partitions[a]["count"],
                                       other._covers[j], other.partitions[b]["count"]))
        runner = _runner(self.client)
        groups = _balanced_groups(work, JOIN_GROUPS_PER_SLOT * runner.slots())
        tasks = []
        for group in groups:
            members = [pairs[p] for p in group]
            shown = ", ".join(m[-1] for m in members[:3]) + (", ..." if len(members) > 3 else "")
            tasks.append(("partition pairs %s" % shown, _join_group, (members, within, same)))
        answers = runner.run(tasks, "join")
        keys = np.concatenate([np.empty(0, np.int64)] + [r[0] for r in answers])
        keys.sort(kind="stable")  # one sorted run per task: a merge
        io_a = sum(r[1] for r in answers)
        io_b = sum(r[2] for r in answers)
        if same:
            io_a, io_b = io_a + io_b, 0
        return keys >> 32, (keys & 0xFFFFFFFF) - 2**31, io_a, io_b


def _check_size(path, name, entry):
    def run():
        size = os.path.getsize(path)
        if size != entry["bytes"]:
            return ["is %d bytes long, the manifest says %d" % (size, entry["bytes"])]
        return []

    return _in_partition(name, run)


def _compute(runner, delayed):
    if not delayed:
        return []
    if runner.client is None:
        return list(dask.compute(*delayed, scheduler="threads"))
    from distributed import KilledWorker

    try:
        return list(runner.client.compute(delayed, sync=True))
    except KilledWorker as lost:
        raise WorkerLostError("a build task was lost with its worker too often (%s); no index was written" % lost) from None


def _check_block_length(d, block_length):
    if isinstance(block_length, bool) or not isinstance(block_length, (int, np.integer)):
        raise ArgumentError("block_length must be a whole number, not %r" % (block_length,))
    if not 1 <= block_length <= 65536 or (block_length - 5) // (8 * d + 4) < 5:
        raise ArgumentError(
            "block_length %d with %d dimensions gives fewer than 5 entries per node "
            "((block_length - 5) / (8*d + 4) must be at least 5, block_length at most 65536)" % (block_length, d)
        )


def _prepare_folder(folder):
    if os.path.exists(os.path.join(folder, MANIFEST_NAME)):
        raise FileError("%s already holds a partitioned index (%s); remove it or choose another folder" % (folder, MANIFEST_NAME))
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        raise FileError("cannot make the folder %s: %s" % (folder, e.strerror)) from None
    existing = [f for f in os.listdir(folder) if f.startswith("part-") and f.endswith(".tree")]
    if existing:
        raise FileError(
            "%s holds partition files (%s) without a manifest: the remains of a build that did not finish; "
            "remove them or choose another folder" % (folder, sorted(existing)[0])
        )
    for f in os.listdir(folder):  # temporary files of builds killed half-way
        if (f.startswith(".part-") or f.startswith(".input-")) and f.endswith(".tmp"):
            os.unlink(os.path.join(folder, f))


def _remove_partitions(folder, partitions):
    for t in range(partitions):
        path = os.path.join(folder, partition_file(t))
        if os.path.exists(path):
            os.unlink(path)


def _write_manifest(folder, manifest):
    path = os.path.join(folder, MANIFEST_NAME)
    temp = os.path.join(folder, ".%s.%s.tmp" % (MANIFEST_NAME, uuid.uuid4().hex[:12]))
    try:
        with open(temp, "w") as f:
            json.dump(manifest, f, indent=1, allow_nan=False)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except OSError as e:
        if os.path.exists(temp):
            os.unlink(temp)
        raise FileError("cannot write %s: %s" % (path, e.strerror)) from None
    _sync_path(folder)


def _read_manifest(folder):
    path = os.path.join(folder, MANIFEST_NAME)
    try:
        with open(path, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        raise FileError(
            "%s has no %s: not a partitioned index, or its build did not finish" % (folder, MANIFEST_NAME)
        ) from None
    except OSError as e:
        raise FileError("cannot read %s: %s" % (path, e.strerror)) from None
    try:
        manifest = json.loads(text)
    except ValueError as e:
        raise CorruptFileError("%s is not valid JSON: %s" % (path, e)) from None
    problem = _manifest_problem(manifest)
    if problem:
        raise CorruptFileError("%s: %s" % (path, problem))
    return manifest


def _manifest_problem(m):
    if not isinstance(m, dict) or m.get("format") != FORMAT_NAME:
        return "not the manifest of a partitioned index"
    if m.get("version") != FORMAT_VERSION:
        return "format version %r; this quillon reads version %d" % (m.get("version"), FORMAT_VERSION)
    d = m.get("dimension")
    if not isinstance(d, int) or d < 1:
        return "a bad dimension %r" % (d,)
    if not isinstance(m.get("block_length"), int) or m.get("method") not in METHODS:
        return "a bad block_length or method"
    parts = m.get("partitions")
    if not isinstance(parts, list) or not parts:
        return "no list of partitions"
    total = 0
    for i, p in enumerate(parts):
        if not isinstance(p, dict) or p.get("file") != partition_file(i):
            return "partition %d is not listed as %s" % (i, partition_file(i))
        count = p.get("count")
        cover = p.get("cover")
        if not isinstance(count, int) or count < 0 or not isinstance(p.get("bytes"), int):
            return "partition %s: a bad count or length" % p["file"]
        if count and not (
            isinstance(cover, list)
            and len(cover) == 2 * d
            and all(isinstance(v, (int, float)) for v in cover)
            and all(cover[2 * a] <= cover[2 * a + 1] for a in range(d))
        ):
            return "partition %s: a bad cover" % p["file"]
        total += count
    if total != m.get("count"):
        return "the partitions hold %d objects, the index says %r" % (total, m.get("count"))
    return None
