"""Quillon: a disk-resident R*-tree spatial index that reports the I/O of every query.

The index as GIS users know it from Rtree and shapely's STRtree, stored in a file (or
in memory), with the I/O cost of every query beside the answer:

```python
import numpy as np, quillon
with quillon.Tree.create("parcels.tree", dim=2) as tree:       # closing commits
    tree.insert(1, (0, 0, 10, 5))                               # minx, miny, maxx, maxy
    tree.insert_many(np.arange(2, 102), boxes)                  # boxes: 100 x 4, same order
with quillon.Tree.open("parcels.tree") as tree:                 # read-only, shared
    tree.intersection((2, 2, 8, 8))                             # int64 array of ids
    tree.count((2, 2, 8, 8)), tree.nearest((3, 4), k=5), tree.bounds
    ids, io = tree.intersection((2, 2, 8, 8), with_io=True)     # and its node reads
```

From GeoPandas or shapely the bounds go in as they come (`python3-geopandas` and
`python3-shapely` are optional):

```python
tree.insert_many(gdf.index.to_numpy(), gdf.bounds.to_numpy())  # minx, miny, maxx, maxy
candidates = tree.intersection(polygon.bounds)                  # then test the geometries
pairs = tree.query(other.bounds.to_numpy())                     # (2, m): row of other, id
```

## Installing

Debian packages for a build: `cmake g++ pybind11-dev python3-dev python3-numpy`, and
`python3-setuptools python3-wheel` for pip (`python3-pytest` for the tests). Then,
offline, from a clone:

```sh
pip install --no-build-isolation .                # builds through the project's CMake
python3 -m build --wheel --no-isolation           # or a wheel (python3-build)
```

`./test.sh` also builds the package into `build/python/quillon/` (use it with
`PYTHONPATH=$PWD/build/python`), and `cmake --install build` puts it in the
interpreter's `site-packages` under the install prefix (`QUILLON_PYTHON_INSTALL_DIR`).
The package is typed (`__init__.pyi`, `py.typed`). Without NumPy, `import quillon`
says what to install.

## The order of a box's coordinates

A tree made or opened with `interleaved=True` (the default) reads and returns boxes as
Rtree's default and shapely's `bounds` write them: `min0, min1, ..., max0, max1, ...`,
a 2-d box is `(minx, miny, maxx, maxy)`. With `interleaved=False` they are in the order
of the tree files, the data-set files and the program: `low0, high0, low1, high1,
...`, `(x0, x1, y0, y1)`. The order is the tree object's, not the file's: the same file
opened either way holds the same boxes. Every call that takes or returns a box uses it
(`insert`, `insert_many(ids, boxes)`, `delete`, `intersection`, `count`, `range`,
`range_many`, `query`, `nearest` and `query_nearest` of a box, `nearest_moving` and its
velocity, `influence`'s members, `knn(..., boxes=True)`, `bounds`). Points are `d`
numbers either way; `insert(id, lows, highs)`, `insert_many(ids, lows, highs)` and data
files read the same in both.

## Two families of calls

- **The Rtree and STRtree idioms** return plain arrays: `intersection`, `count`,
  `nearest` (to a point, or to a box by the distance between boxes), `query` and
  `query_nearest` (bulk, `(2, m)` arrays of input row and id, as STRtree's), `bounds`,
  `insert`, `delete`. `with_io=True` adds the I/O.
- **The experiment calls** return the I/O beside every answer, as the program's modes
  print it: `range`, `range_many`, `knn`, `knn_many`, `browse`, `nearest_moving` (the
  moving-window and moving-point kernels), `influence`.

**I/O** is counted as in the program: node reads that missed the tree's page cache,
plus the best-first searches' heap overflow pages. `Tree.open` has no cache by default,
so a query reports exactly what the program's `range` and `knn` modes report for it;
`tree.io` is the total since opening or `reset_io()`.

## Arguments and failures

Every box and point is checked before it is used: its length against the dimension,
real numbers (any integer or float dtype, any memory layout; booleans, complex numbers,
text and objects are refused), finite and within float32 (values are stored as
float32, rounded to the nearest), and no low above its high; `k` is an integer from 1.
A bad argument raises `quillon.ArgumentError` (a `ValueError`) naming the argument, the
row and the fault, and changes nothing:

```
ArgumentError: boxes[3]: low exceeds high in dimension 0 (5000 > 4900); nothing was inserted
ArgumentError: box[1] is nan, not a finite number
```

Failures are exceptions of `quillon.Error`, `kind` naming the kind: `ArgumentError`,
`FileError` (an `OSError`; a missing file or folder raises its subclass that is also a
`FileNotFoundError`, an existing file `FileExistsError`, a refused permission
`PermissionError`, a folder `IsADirectoryError`, each with `errno` and `filename` set:
`[Errno 2] cannot open the tree file: No such file or directory: 'x.tree'`; a read
or write that fails later names the tree's file in `filename` too),
`CorruptFileError` (a damaged tree file or a malformed data-set record),
`CapacityError` (a search heap too small) and `InternalError`. Where the library's own
message is in German, the exception says it in English and keeps the original in
`detail`. A change that fails part way leaves the tree refusing every further call
with the same error; closing it then writes nothing.

## Transactions, threads, processes

A tree open for changes is always inside a transaction (`commit()`, `rollback()`;
closing commits, a `with` block left by an exception rolls back first) and holds the
file's exclusive lock; a read-only tree holds a shared one and never writes (a file of
mode 0444 will do). A tree another process holds raises `FileError` "tree file T is in
use by another process", or is waited for with `wait=True`. The loops over arrays run
in C++ with the interpreter lock released, and so does most of building their results.
Threads sharing one read-only tree run side by side, each on a reader of its own (its
`io`, `reset_io` and `cache_blocks` are that thread's); batched calls (`range_many`,
`query`, `knn_many`) leave the lock to the others longest, so they scale best. Calls on
a tree open for changes take turns. A read-only tree pickles as its path and options and reopens read-only where it
is unpickled, so it can be handed to `multiprocessing`, `concurrent.futures` or Dask
workers; a tree open for changes refuses (commit, then pickle `Tree.open(path)`).
A tree open for changes belongs to the process that opened it: in a child made by
`fork()` (as `multiprocessing` does on Linux) its copy raises `ArgumentError` on every
call ("... a child made by fork(): ...; open the tree again in the child") and is
dropped without writing; a read-only tree may be used in a child.
`Tree.memory(dim)` is a tree without a file of its own (Rtree's in-memory index): the
same answers and I/O counts, gone when closed.

The library's own lines (`BlockFile Version 1.0` when a tree file opens, `This R-Tree
contains ...` when a tree closes), which the program prints, are off in Python:
`quillon.set_verbose(True)` prints them on the process's C standard output.

## Examples and benchmarks

`examples/python/`: `rtree_idioms.py` (Rtree's calls one by one), `geopandas_bounds.py`
(shapely and GeoPandas bounds, candidates then exact tests, STRtree-style pairs),
`numpy_batches.py` (a million boxes packed, whole arrays of queries per call) and
`cache_sweep.py` (the I/O of window and 10-nearest queries behind caches of 0 to 1000
blocks, as a CSV and, with matplotlib, a plot). `bench/python_peers.py` times quillon
against python3-rtree and shapely's STRtree on a million boxes and checks that their
answers agree (figures in `bench/README.md`); `bench/python_insert.py` times a million
insertions from Python against the program's `build` of the same data.

The compiled core is `quillon._core`; this package re-exports it. Submodules (such as
`quillon.dask`) are imported on their own and are not loaded here.
"""

try:
    import numpy as _numpy  # noqa: F401  (every call takes or returns NumPy arrays)
except ImportError as _missing:
    raise ImportError(
        "quillon needs NumPy: install python3-numpy (Debian, Ubuntu) or numpy (pip install numpy)"
    ) from _missing

from ._core import (  # noqa: E402
    ArgumentError,
    Browse,
    CapacityError,
    CorruptFileError,
    Error,
    FileError,
    InternalError,
    Tree,
    __version__,
    set_verbose,
    verbose,
)

__all__ = [
    "ArgumentError",
    "Browse",
    "CapacityError",
    "CorruptFileError",
    "Error",
    "FileError",
    "InternalError",
    "Tree",
    "__version__",
    "join_files",
    "set_verbose",
    "verbose",
]


def join_files(a, b, within=None, cache_blocks=0):
    """Spatial join of two stored tree files, each opened read-only with its own cache of
    cache_blocks blocks and closed again: Tree.join's (ids_a, ids_b, io_a, io_b). The same
    path twice is a self-join (each unordered pair once, the lower id first)."""
    with Tree.open(a, cache_blocks=cache_blocks) as tree_a:
        if _same_file(a, b):
            return tree_a.join(tree_a, within=within)
        with Tree.open(b, cache_blocks=cache_blocks) as tree_b:
            return tree_a.join(tree_b, within=within)


def _same_file(a, b):
    import os

    try:
        return os.path.samefile(a, b)
    except OSError:
        return False
