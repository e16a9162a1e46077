// The Python module quillon: the disk-resident R*-tree with the I/O cost of every query.
#include <pybind11/pybind11.h>

#include "python/errors.h"
#include "python/tree_binding.h"

PYBIND11_MODULE(quillon, m) {
    m.doc() = R"doc(Quillon: a disk-resident R*-tree spatial index that reports the I/O of every query.

    import numpy as np, quillon
    with quillon.Tree.create("boxes.tree", dim=2) as tree:
        tree.insert_many(np.arange(1, 101), boxes)       # boxes: 100 x 4 (x0, x1, y0, y1)
        ids, io = tree.range([0, 10, 0, 10])
        ids, distances, io = tree.knn([5, 5], k=3)
)doc";
    m.attr("__version__") = "1.0";
    quillon::python::register_errors(m);
    quillon::python::bind_tree(m);
}
