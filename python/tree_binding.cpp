#include "python/tree_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "quillon/index.h"
#include "python/array_args.h"
#include "python/errors.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quillon {
namespace python {

TreeBinding::~TreeBinding() {
    if (copied_by_fork()) {
        // Closing would commit into the parent's file; the copy is dropped unclosed.
        (void)index_.release();
        return;
    }
    try {
        index_->close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillon: closing %s failed: %s\n", index_->path().c_str(), e.what());
    }
}

void TreeBinding::refuse_in_child() const {
    if (!copied_by_fork()) return;
    argument_error("the tree " + index_->path() + " was opened for writing by process " + std::to_string(owner_) +
                   ", and this is process " + std::to_string(::getpid()) +
                   ", a child made by fork(): a writer's lock and cache stay with the process that opened it, "
                   "so the child may not use it; open the tree again in the child");
}

namespace {

std::string path_of(py::object path) {
    py::object text = py::module_::import("os").attr("fspath")(path);
    if (!py::isinstance<py::str>(text)) argument_error("the path must be text, not bytes");
    return text.cast<std::string>();
}

int heap_of(const py::object& heap) {
    if (heap.is_none()) return 0;
    const long long h = heap.cast<long long>();
    if (h < 1 || h > std::numeric_limits<int>::max())
        argument_error("heap must be a positive number of entries, not " + std::to_string(h));
    return static_cast<int>(h);
}

int k_of(long long k) {
    if (k < 1 || k > 100000000) argument_error("k must lie in 1 .. 100000000, not " + std::to_string(k));
    return static_cast<int>(k);
}

// lows and highs of d numbers each, interleaved into one MBR.
std::vector<float> box_of(const FloatArray& lows, const FloatArray& highs, int d) {
    std::vector<float> mbr(2 * static_cast<std::size_t>(d));
    for (int i = 0; i < d; i++) {
        mbr[2 * i] = lows.data()[i];
        mbr[2 * i + 1] = highs.data()[i];
    }
    return mbr;
}

// A query record of 4*d floats: the box, then its edges' velocities (0 when absent).
std::vector<float> record_of(py::object box, py::object velocity, int d) {
    const std::size_t n = 2 * static_cast<std::size_t>(d);
    FloatArray b = float_vector(box, n, "box");
    std::vector<float> record(2 * n, 0.0f);
    std::memcpy(record.data(), b.data(), sizeof(float) * n);
    if (!velocity.is_none()) {
        FloatArray v = float_vector(velocity, n, "velocity");
        std::memcpy(record.data() + n, v.data(), sizeof(float) * n);
    }
    return record;
}

// The moving point's record: position and velocity as degenerate intervals.
std::vector<float> moving_point_of(py::object point, py::object velocity, int d) {
    FloatArray p = float_vector(point, static_cast<std::size_t>(d), "point");
    FloatArray v = float_vector(velocity, static_cast<std::size_t>(d), "velocity");
    std::vector<float> record(4 * static_cast<std::size_t>(d));
    for (int i = 0; i < d; i++) {
        record[2 * i] = record[2 * i + 1] = p.data()[i];
        record[2 * d + 2 * i] = record[2 * d + 2 * i + 1] = v.data()[i];
    }
    return record;
}

template <typename T>
py::array_t<T> vector_array(const std::vector<T>& values) {
    py::array_t<T> a(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), sizeof(T) * values.size());
    return a;
}

py::array_t<std::int64_t> id_array(const int* ids, std::size_t n) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(n));
    std::int64_t* out = a.mutable_data();
    for (std::size_t i = 0; i < n; i++) out[i] = ids[i];
    return a;
}

// The results of one k-nearest search as the tuple the methods return.
py::tuple nearest_tuple(TreeBinding& self, const std::vector<float>& record, int k, const SearchOptions& options,
                        bool with_boxes) {
    const int d = self.dimension();
    std::vector<int> ids(static_cast<std::size_t>(k));
    std::vector<float> values(static_cast<std::size_t>(k));
    std::vector<float> boxes(with_boxes ? 2 * static_cast<std::size_t>(d) * k : 0);
    int io = 0;
    const int n = self.run([&](Index& index) {
        return index.nearest(record.data(), k, options, ids.data(), values.data(),
                             with_boxes ? boxes.data() : nullptr, io);
    });
    ids.resize(static_cast<std::size_t>(n));
    values.resize(static_cast<std::size_t>(n));
    py::array_t<std::int64_t> id_out = id_array(ids.data(), ids.size());
    py::array_t<float> value_out = vector_array(values);
    if (!with_boxes) return py::make_tuple(id_out, value_out, io);
    boxes.resize(2 * static_cast<std::size_t>(d) * n);
    py::array_t<float> box_out = vector_array(boxes).reshape({static_cast<py::ssize_t>(n), py::ssize_t(2 * d)});
    return py::make_tuple(id_out, value_out, box_out, io);
}

SearchOptions options_of(const std::string& search, const py::object& heap, const std::string& kernels, bool drain) {
    SearchOptions options;
    options.discipline = discipline_named(search);
    options.kernels = kernels_named(kernels);
    options.heap_capacity = heap_of(heap);
    options.drain = drain;
    return options;
}

// The iterator of Tree.browse: keeps its tree alive and reaches it only through the
// tree's run(), so it takes the same lock as every other call.
class BrowseIterator {
public:
    BrowseIterator(py::object tree, TreeBinding& binding, const FloatArray& point)
        : tree_(std::move(tree)), binding_(binding) {
        binding_.run([&](Index& index) { browser_.reset(new IndexBrowser(index, point.data())); });
    }
    py::tuple next() {
        int id = 0;
        float distance = 0.0f;
        const bool found = binding_.run([&](Index&) { return browser_->next(id, distance); });
        if (!found) throw py::stop_iteration();
        return py::make_tuple(id, distance);
    }
    long long io() { return binding_.run([&](Index&) { return browser_->io(); }); }

private:
    py::object tree_;  // declared first: outlives the browser, which refers to its index
    TreeBinding& binding_;
    std::unique_ptr<IndexBrowser> browser_;
};

const char TREE_DOC[] = R"doc(A stored R*-tree of d-dimensional boxes with integer identifiers.

Boxes are float32 and written low0, high0, low1, high1, ...: a box of a 2-d tree
[x0, x1] x [y0, y1] is [x0, x1, y0, y1]. Intervals are closed: touching boxes meet.

Every query reports its I/O: the node reads that missed the tree's page cache (with
cache_blocks=0 every node read counts), plus the simulated page reads of a best-first
search's heap overflow. tree.io adds them all up since opening or reset_io().

Make one with Tree.create or Tree.open; use it in a with block, or call close().
Changes are transactions: commit() makes them durable, rollback() forgets them,
closing commits, and a with block left by an exception rolls back first. Failures raise a subclass of quillon.Error:
ArgumentError, FileError, CorruptFileError, CapacityError or InternalError.)doc";

}  // namespace

void bind_tree(py::module_& m) {
    py::class_<TreeBinding> tree(m, "Tree", TREE_DOC);

    py::class_<BrowseIterator> browse(m, "Browse", R"doc(The iterator that Tree.browse returns: (id, squared distance)
pairs, nearest first, each read when asked for.)doc");
    browse.def("__iter__", [](py::object self) { return self; });
    browse.def("__next__", &BrowseIterator::next);
    browse.def_property_readonly("io", &BrowseIterator::io,
                                 "The I/O of this browsing so far: node reads that missed the tree's cache.");

    tree.def_static(
        "create",
        [](py::object path, int dim, int block_length, int cache_blocks, bool sync) {
            const std::string p = path_of(path);
            std::unique_ptr<Index> index;
            {
                py::gil_scoped_release unlocked;
                index = Index::create(p, dim, block_length, cache_blocks, sync);
            }
            return std::unique_ptr<TreeBinding>(new TreeBinding(std::move(index)));
        },
        "path"_a, "dim"_a, "block_length"_a = 1024, "cache_blocks"_a = 250, "sync"_a = true,
        R"doc(Creates a new, empty tree file of dimension dim, open for changes.

block_length is the bytes per node block (1024, at most 65536); it and dim must give
at least 5 entries per node. cache_blocks is the page cache in blocks (250); a cache
changes only the speed of updates, never the file. An existing file is refused.
sync=False skips every fsync: faster, but a power loss may undo committed work.)doc");

    tree.def_static(
        "open",
        [](py::object path, int cache_blocks, bool readonly, bool wait, bool sync) {
            const std::string p = path_of(path);
            std::unique_ptr<Index> index;
            {
                py::gil_scoped_release unlocked;
                index = Index::open(p, cache_blocks, readonly, wait, sync);
            }
            return std::unique_ptr<TreeBinding>(new TreeBinding(std::move(index)));
        },
        "path"_a, "cache_blocks"_a = 0, "readonly"_a = true, "wait"_a = false, "sync"_a = true,
        R"doc(Opens a stored tree file.

cache_blocks is the page cache in blocks (0: none, so every node read counts as I/O,
as in the program's range and knn modes). A read-only tree shares the file with other
readers and never writes to it (a file of mode 0444 will do); readonly=False opens it
for insert, delete and build, alone. A tree another process holds raises FileError,
or is waited for with wait=True. sync as in create.)doc");

    tree.def(
        "close", [](TreeBinding& self) { self.run([](Index& index) { index.close(); }); },
        "Writes every change and the header to the file and closes it. Closing twice does nothing.");
    tree.def(
        "commit", [](TreeBinding& self) { self.run([](Index& index) { index.commit(); }); },
        R"doc(Makes every change so far durable: after a crash the tree holds at least them.
A tree open for changes is always inside a transaction, begun when it was opened and
again after every commit or rollback; close() commits. Does nothing when read-only.)doc");
    tree.def(
        "rollback", [](TreeBinding& self) { self.run([](Index& index) { index.rollback(); }); },
        R"doc(Forgets every change since the last commit (or the opening); a tree whose change
failed part way is usable again. Does nothing when read-only.)doc");
    tree.def("__enter__", [](py::object self) { return self; });
    tree.def(
        "__exit__",
        [](TreeBinding& self, py::object type, py::object, py::object) {
            const bool failed = !type.is_none();
            self.run([&](Index& index) {
                if (failed && index.is_open()) index.rollback();
                index.close();
            });
            return false;
        },
        R"doc(Closes the tree, which commits; leaving the block by an exception rolls back the
changes since the last commit first.)doc");

    tree.def_property_readonly(
        "closed", [](TreeBinding& self) { return self.run([](Index& index) { return !index.is_open(); }); },
        "Whether close() has run.");
    tree.def_property_readonly(
        "path", [](TreeBinding& self) { return self.run([](Index& index) { return index.path(); }); },
        "The tree file's path.");
    tree.def_property_readonly(
        "readonly", [](TreeBinding& self) { return self.run([](Index& index) { return index.readonly(); }); },
        "Whether the tree refuses changes.");
    tree.def_property_readonly(
        "dimension", [](TreeBinding& self) { return self.dimension(); }, "The dimension d of every box.");
    tree.def_property_readonly(
        "block_length", [](TreeBinding& self) { return self.run([](Index& index) { return index.block_length(); }); },
        "Bytes per node block.");
    tree.def_property_readonly(
        "data_count", [](TreeBinding& self) { return self.run([](Index& index) { return index.data_count(); }); },
        "The number of objects stored.");
    tree.def("__len__", [](TreeBinding& self) { return self.run([](Index& index) { return index.data_count(); }); });
    tree.def("__repr__", [](TreeBinding& self) {
        return self.run([](Index& index) {
            if (!index.is_open()) return "<quillon.Tree " + index.path() + " (closed)>";
            return "<quillon.Tree " + index.path() + ": " + std::to_string(index.dimension()) + "-d, " +
                   std::to_string(index.data_count()) + " objects>";
        });
    });

    tree.def_property(
        "cache_blocks",
        [](TreeBinding& self) { return self.run([](Index& index) { return index.cache_blocks(); }); },
        [](TreeBinding& self, int blocks) { self.run([&](Index& index) { index.set_cache_blocks(blocks); }); },
        "The page cache's size in blocks; setting it writes back what no longer fits and empties the cache.");
    tree.def_property_readonly(
        "io", [](TreeBinding& self) { return self.run([](Index& index) { return index.page_faults(); }); },
        "All I/O since opening or reset_io(): node reads that missed the cache plus heap overflow reads.");
    tree.def_property_readonly(
        "page_faults", [](TreeBinding& self) { return self.run([](Index& index) { return index.page_faults(); }); },
        "The cache's page-fault counter; the same count as io.");
    tree.def(
        "reset_io", [](TreeBinding& self) { self.run([](Index& index) { index.reset_io(); }); },
        "Sets io (page_faults) back to 0.");

    tree.def(
        "insert",
        [](TreeBinding& self, py::object id, py::object lows, py::object highs) {
            const int d = self.dimension();
            const int object = id_value(id, "id");
            FloatArray low = float_vector(lows, d, "lows");
            FloatArray high = float_vector(highs, d, "highs");
            std::vector<float> mbr = box_of(low, high, d);
            self.run([&](Index& index) { index.insert(object, mbr.data()); });
        },
        "id"_a, "lows"_a, "highs"_a,
        R"doc(Inserts one object: its identifier (a 32-bit integer) and the d low and d high
coordinates of its box.)doc");

    tree.def(
        "insert_many",
        [](TreeBinding& self, py::object ids, py::object boxes, py::object highs, py::object pack, double fill) {
            const int d = self.dimension();
            if (pack.is_none() && fill != 1.0) argument_error("fill needs pack=\"str\" or pack=\"hilbert\"");
            const bool packing = !pack.is_none();
            const PackMethod method = packing ? pack_method_named(pack.cast<std::string>()) : PackMethod::str;
            FloatArray rows;
            if (highs.is_none()) {
                rows = float_rows(boxes, 2 * static_cast<std::size_t>(d), "boxes");
            } else {
                FloatArray lo = float_rows(boxes, static_cast<std::size_t>(d), "lows");
                FloatArray hi = float_rows(highs, static_cast<std::size_t>(d), "highs");
                if (lo.shape(0) != hi.shape(0))
                    argument_error("lows has " + std::to_string(lo.shape(0)) + " rows but highs " +
                                                std::to_string(hi.shape(0)));
                rows = FloatArray({lo.shape(0), static_cast<py::ssize_t>(2 * d)});
                float* out = rows.mutable_data();
                for (py::ssize_t r = 0; r < lo.shape(0); r++) {
                    for (int i = 0; i < d; i++) {
                        out[2 * (r * d + i)] = lo.data()[r * d + i];
                        out[2 * (r * d + i) + 1] = hi.data()[r * d + i];
                    }
                }
            }
            const std::size_t n = static_cast<std::size_t>(rows.shape(0));
            std::vector<int> id_values = id_vector(ids, n, "ids");
            const float* data = rows.data();
            const std::size_t stride = 2 * static_cast<std::size_t>(d);
            self.run([&](Index& index) {
                if (packing) {
                    index.pack(id_values.data(), data, static_cast<long long>(n), method, fill);
                    return;
                }
                // Every box is checked before the first goes in, so a bad row changes nothing.
                for (std::size_t r = 0; r < n; r++) {
                    const std::string problem = index.box_problem(data + r * stride);
                    if (!problem.empty())
                        argument_error("box " + std::to_string(r) + ": " + problem +
                                                    "; nothing was inserted");
                }
                for (std::size_t r = 0; r < n; r++) index.insert(id_values[r], data + r * stride);
            });
            return n;
        },
        "ids"_a, "boxes"_a, "highs"_a = py::none(), "pack"_a = py::none(), "fill"_a = 1.0,
        R"doc(Inserts n objects: ids (n integers) and their boxes, either as one n x 2d array
(low0, high0, low1, high1, ... per row) or as two n x d arrays of lows and highs:
insert_many(ids, boxes) or insert_many(ids, lows, highs). Every box is checked first;
a bad one raises ArgumentError and nothing is inserted. Returns n.

pack="str" or "hilbert" (and fill) packs them into a new, empty tree instead, as
build(path, pack=...) does with the records of a file.)doc");

    tree.def(
        "delete",
        [](TreeBinding& self, py::object id, py::object box) {
            const int d = self.dimension();
            const int object = id_value(id, "id");
            FloatArray b = float_vector(box, 2 * static_cast<std::size_t>(d), "box");
            return self.run([&](Index& index) { return index.erase(object, b.data()); });
        },
        "id"_a, "box"_a,
        R"doc(Deletes the first stored object with this identifier whose box agrees with box
(2d numbers, low0, high0, ...) within 1e-8. Returns whether one was found.)doc");

    tree.def(
        "build",
        [](TreeBinding& self, py::object path, py::object pack, double fill) {
            const std::string p = path_of(path);
            if (pack.is_none()) {
                if (fill != 1.0) argument_error("fill needs pack=\"str\" or pack=\"hilbert\"");
                return self.run([&](Index& index) { return index.insert_file(p); });
            }
            const PackMethod method = pack_method_named(pack.cast<std::string>());
            return self.run([&](Index& index) { return index.pack_file(p, method, fill); });
        },
        "path"_a, "pack"_a = py::none(), "fill"_a = 1.0,
        R"doc(Inserts every record of a data-set text file (an identifier, then low and high
per dimension) in file order, as the program's build does. Returns the number of
records. A malformed record (or one whose box cannot be stored) raises
CorruptFileError; the records before it stay.

pack="str" (Sort-Tile-Recursive) or "hilbert" (Hilbert curve order of the box centres)
packs the records instead, as the program's build --pack does: sorted once, nodes
filled bottom-up to fill (0 < fill <= 1, default 1) of what they hold at rest, never
below the 40 % a split leaves. Much faster than insertion, and the same records always
give the same file. Only a new, empty tree can be packed (ArgumentError otherwise);
a malformed record raises CorruptFileError and nothing is packed. A packed tree is an
ordinary tree: insert, delete and every search work on it.)doc");

    tree.def(
        "range",
        [](TreeBinding& self, py::object box) {
            FloatArray b = float_vector(box, 2 * static_cast<std::size_t>(self.dimension()), "box");
            std::vector<int> ids;
            const int io = self.run([&](Index& index) { return index.range(b.data(), ids); });
            return py::make_tuple(id_array(ids.data(), ids.size()), io);
        },
        "box"_a,
        R"doc(Window query: the identifiers of the objects whose boxes meet box (2d numbers,
low0, high0, ...), ascending. Returns (ids, io).)doc");

    tree.def(
        "range_many",
        [](TreeBinding& self, py::object boxes) {
            const std::size_t cols = 2 * static_cast<std::size_t>(self.dimension());
            FloatArray rows = float_rows(boxes, cols, "boxes");
            const std::size_t n = static_cast<std::size_t>(rows.shape(0));
            std::vector<int> ids;
            std::vector<std::size_t> ends(n);
            std::vector<std::int64_t> io(n);
            self.run([&](Index& index) {
                for (std::size_t q = 0; q < n; q++) {
                    io[q] = index.range(rows.data() + q * cols, ids);
                    ends[q] = ids.size();
                }
            });
            py::list found;
            std::size_t start = 0;
            for (std::size_t q = 0; q < n; q++) {
                found.append(id_array(ids.data() + start, ends[q] - start));
                start = ends[q];
            }
            return py::make_tuple(found, vector_array(io));
        },
        "boxes"_a,
        R"doc(One window query per row of boxes (n x 2d). Returns (ids, io): a list of n
ascending identifier arrays and an array of the n queries' I/O.)doc");

    tree.def(
        "query",
        [](TreeBinding& self, py::object boxes) {
            const std::size_t cols = 2 * static_cast<std::size_t>(self.dimension());
            FloatArray rows = float_rows(boxes, cols, "boxes");
            const std::size_t n = static_cast<std::size_t>(rows.shape(0));
            std::vector<int> ids, which;
            long long io = 0;
            self.run([&](Index& index) {
                for (std::size_t q = 0; q < n; q++) {
                    io += index.range(rows.data() + q * cols, ids);
                    which.resize(ids.size(), static_cast<int>(q));
                }
            });
            return py::make_tuple(id_array(which.data(), which.size()), id_array(ids.data(), ids.size()), io);
        },
        "boxes"_a,
        R"doc(The index nested loop in bulk: one window query per row of boxes (n x 2d, low0,
high0, ...). Returns (rows, ids, io): two arrays of equal length, a pair for each object
met, the row of boxes and the object's identifier (by row, then ascending id), and the
I/O of all n queries.)doc");

    tree.def(
        "join",
        [](TreeBinding& self, TreeBinding& other, py::object within) {
            double distance = 0.0;
            if (!within.is_none()) {
                distance = within.cast<double>();
                if (!(distance >= 0.0) || std::isinf(distance))
                    argument_error("within must be a finite number >= 0 (or None)");
            }
            std::vector<int> ids_a, ids_b;
            long long io_a = 0, io_b = 0;
            self.run_with(other, [&](Index& mine, Index& theirs) {
                return mine.join(theirs, distance, ids_a, ids_b, io_a, io_b);
            });
            return py::make_tuple(id_array(ids_a.data(), ids_a.size()), id_array(ids_b.data(), ids_b.size()), io_a,
                                  io_b);
        },
        "other"_a, "within"_a = py::none(),
        R"doc(Spatial join: every pair of objects, a from this tree and b from other (a tree of
the same dimension), whose boxes meet, touching included; with within=D, whose boxes lie
within distance D of each other (the minimum distance, not squared). One synchronized
traversal of both trees, each node read through its own tree's cache.

Returns (ids_a, ids_b, io_a, io_b): two identifier arrays of equal length, pair by pair
in traversal order, and the node reads that missed each tree's cache. other may be this
tree itself: a self-join, each unordered pair of distinct objects once, the lower id in
ids_a, every read counted in io_a.)doc");

    tree.def(
        "knn",
        [](TreeBinding& self, py::object point, long long k, const std::string& search, py::object heap,
           bool boxes) {
            const int d = self.dimension();
            FloatArray p = float_vector(point, static_cast<std::size_t>(d), "point");
            std::vector<float> record(4 * static_cast<std::size_t>(d));
            for (int i = 0; i < d; i++) record[2 * i] = record[2 * i + 1] = p.data()[i];
            return nearest_tuple(self, record, k_of(k), options_of(search, heap, "point", false), boxes);
        },
        "point"_a, "k"_a, "search"_a = "bf", "heap"_a = py::none(), "boxes"_a = false,
        R"doc(The k objects nearest to point (d numbers), by squared minimum distance to their
boxes, nearest first; among equal distances the one met first ranks first.

search is "bf" (best-first), "df" (depth-first) or "hb" (memory-bounded best-first);
heap is the search heap's capacity in entries (default 1000 for bf, whose overflow is
charged as I/O of 30-entry pages; 10000 for df and hb, which raise CapacityError past
it). Returns (ids, distances, io), distances squared; fewer than k when the tree holds
fewer objects. With boxes=True: (ids, distances, boxes, io), boxes n x 2d.)doc");

    tree.def(
        "browse",
        [](py::object self, py::object point) {
            TreeBinding& binding = self.cast<TreeBinding&>();
            FloatArray p = float_vector(point, static_cast<std::size_t>(binding.dimension()), "point");
            return std::unique_ptr<BrowseIterator>(new BrowseIterator(self, binding, p));
        },
        "point"_a,
        R"doc(The stored objects one at a time, nearest to point (d numbers) first, without a k
fixed in advance: an iterator of (id, distance) pairs, the distance squared (the
minimum distance to the object's box, squared, as knn gives it). Nodes are read only
when the next object cannot be known without them, so stopping early saves I/O, which
counts in tree.io as it is consumed (and in the iterator's own io). Among equal
distances the order is knn's: the first k pairs are knn(point, k)'s.

    for id, d2 in tree.browse([5, 5]):
        if d2 > 100: break

The tree must not change while browsing: after an insertion, deletion, packing,
rollback or close, the iterator raises ArgumentError.)doc");

    tree.def(
        "knn_many",
        [](TreeBinding& self, py::object points, long long k_arg, const std::string& search, py::object heap) {
            const int d = self.dimension();
            const int k = k_of(k_arg);
            FloatArray rows = float_rows(points, static_cast<std::size_t>(d), "points");
            const std::size_t n = static_cast<std::size_t>(rows.shape(0));
            const SearchOptions options = options_of(search, heap, "point", false);
            py::array_t<std::int64_t> ids({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
            py::array_t<float> distances({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
            py::array_t<std::int64_t> io(static_cast<py::ssize_t>(n));
            std::int64_t* id_out = ids.mutable_data();
            float* distance_out = distances.mutable_data();
            std::int64_t* io_out = io.mutable_data();
            const float* data = rows.data();
            self.run([&](Index& index) {
                std::vector<float> record(4 * static_cast<std::size_t>(d));
                std::vector<int> found(static_cast<std::size_t>(k));
                std::vector<float> values(static_cast<std::size_t>(k));
                for (std::size_t q = 0; q < n; q++) {
                    index.point_record(data + q * d, record.data());
                    int cost = 0;
                    const int filled = index.nearest(record.data(), k, options, found.data(), values.data(), nullptr,
                                                     cost);
                    for (int i = 0; i < k; i++) {
                        id_out[q * k + i] = i < filled ? found[i] : -1;
                        distance_out[q * k + i] = i < filled ? values[i] : std::numeric_limits<float>::infinity();
                    }
                    io_out[q] = cost;
                }
            });
            return py::make_tuple(ids, distances, io);
        },
        "points"_a, "k"_a, "search"_a = "bf", "heap"_a = py::none(),
        R"doc(knn for every row of points (n x d). Returns (ids, distances, io): n x k arrays
and the n queries' I/O. Rows of a tree with fewer than k objects end in id -1 and
distance inf.)doc");

    tree.def(
        "nearest",
        [](TreeBinding& self, py::object box, long long k, py::object velocity, const std::string& kernels,
           const std::string& search, py::object heap, bool drain, bool boxes) {
            std::vector<float> record = record_of(box, velocity, self.dimension());
            return nearest_tuple(self, record, k_of(k), options_of(search, heap, kernels, drain), boxes);
        },
        "box"_a, "k"_a, "velocity"_a = py::none(), "kernels"_a = "window", "search"_a = "bf", "heap"_a = py::none(),
        "drain"_a = false, "boxes"_a = false,
        R"doc(k-nearest search for a moving query box with the kernels named.

box has 2d numbers (low0, high0, ...); velocity the 2d velocities of its edges in the
same layout (0 when omitted); motion is linear from time 0. kernels is "window" (the
time at which an object starts or stops meeting the moving window; 1e20 for never)
or "point" (squared distance from the box's low corner). search and heap as in knn.
drain=True also window-queries, after the k-nearest part, every pending subtree that
meets the box (bf and df only); those reads count as I/O, their objects are not
returned. Returns (ids, values, io) with the kernel values, smallest first; with
boxes=True (ids, values, boxes, io).)doc");

    tree.def(
        "influence",
        [](TreeBinding& self, py::object point, py::object velocity, py::object members, const std::string& search,
           py::object heap, const std::string& kernels) {
            const int d = self.dimension();
            std::vector<float> record = moving_point_of(point, velocity, d);
            int id = 0;
            bool found = false;
            int io = 0;
            const SearchOptions options = options_of(search, heap, kernels, false);
            if (PyIndex_Check(members.ptr()) && !py::isinstance<py::array>(members)) {
                const int k = k_of(py::int_(members).cast<long long>());
                if (options.discipline != Discipline::best_first || options.kernels != KernelFamily::influence)
                    argument_error(
                        "members given as a count run the best-first search with the influence kernels");
                io = self.run([&](Index& index) {
                    return index.knn_influence(record.data(), k, options.heap_capacity, id, found);
                });
            } else {
                FloatArray rows = float_rows(members, 2 * static_cast<std::size_t>(d), "members");
                const int m = static_cast<int>(rows.shape(0));
                io = self.run(
                    [&](Index& index) { return index.influence(record.data(), rows.data(), m, options, id, found); });
            }
            return py::make_tuple(found ? py::object(py::int_(id)) : py::object(py::none()), io);
        },
        "point"_a, "velocity"_a, "members"_a, "search"_a = "bf", "heap"_a = py::none(), "kernels"_a = "influence",
        R"doc(Influence search for a point (d numbers) moving with velocity (d numbers) from
time 0: the object that first becomes at least as close to the moving point as one of
the members (an m x 2d array of boxes, typically knn(..., boxes=True)'s). members may
instead be a count k: then the k nearest objects of the point are found first by a
best-first search and the influence search runs on them (search "bf" only), and io
covers both. Needs a tree of at least 2 dimensions. search and heap as in knn.
Returns (id, io), id None when no object qualifies.)doc");

    tree.def(
        "stats",
        [](TreeBinding& self) {
            IndexStats s = self.run([](Index& index) { return index.stats(); });
            py::dict out;
            out["dimension"] = s.dimension;
            out["block_length"] = s.block_length;
            out["capacity"] = s.capacity;
            out["data_count"] = s.data_count;
            out["data_nodes"] = s.data_node_count;
            out["internal_nodes"] = s.internal_node_count;
            out["root"] = s.root;
            out["root_is_data_node"] = s.root_is_data_node;
            out["height"] = s.height;
            out["nodes_per_level"] = s.nodes_per_level;
            out["entries_per_level"] = s.entries_per_level;
            out["fill_per_level"] = s.fill_per_level;
            return out;
        },
        R"doc(The tree's figures as a dict: dimension, block_length, capacity (entry slots per
node), data_count, data_nodes, internal_nodes, root, root_is_data_node, height, and per
level from 0 (the data nodes) up: nodes_per_level, entries_per_level, fill_per_level
(entries per node slot, 0 .. 1). Reads every node through the cache, so it counts as
I/O like a query.)doc");

    tree.def(
        "check", [](TreeBinding& self) { return self.run([](Index& index) { return index.check(); }); },
        R"doc(Walks the whole tree and verifies levels, entry counts, exact covering boxes,
blocks reached once and the header's counts. Returns the problems found as a list of
messages, empty for a sound tree. Reads every node through the cache (counts as I/O).)doc");
}

}  // namespace python
}  // namespace quillon
