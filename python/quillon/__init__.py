"""Quillon: a disk-resident R*-tree spatial index that reports the I/O of every query.

    import numpy as np, quillon
    with quillon.Tree.create("boxes.tree", dim=2) as tree:
        tree.insert_many(np.arange(1, 101), boxes)       # boxes: 100 x 4 (x0, x1, y0, y1)
        ids, io = tree.range([0, 10, 0, 10])
        ids, distances, io = tree.knn([5, 5], k=3)

The compiled core is quillon._core; this package re-exports it. Submodules (such as
quillon.dask) are imported on their own and are not loaded here.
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
    "set_verbose",
    "verbose",
]
