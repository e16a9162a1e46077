/*
 * Exposes the stored index to Python as the class Tree, with Browse as its iterator. A method
 * first turns its Python arguments into plain floats in the library's order (low0, high0, low1,
 * high1, ...), then passes a lambda to the binding's run functions, and afterwards builds NumPy
 * arrays or tuples from the vectors the lambda filled. Lambdas that search or change the index
 * work on C++ memory, since the interpreter lock may be released around them. The binding keeps
 * one main index and a list of read-only readers, one per thread that asked for one. Closing takes
 * a fixed order: refuse in a forked child, close the readers, close the main index, remove a
 * memory tree's folder.
 */
#include "python/tree_binding.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/report_lines.h"
#include "python/array_args.h"
#include "quillon/index.h"
#include "python/errors.h"
#include "python/result_arrays.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quillon {
namespace python {

namespace {

// The module's trees print the index's own lines only while quillon.set_verbose(True)
// holds, as the setting stood when the tree opened.
Options index_options(int cache_blocks, bool readonly, bool wait, bool sync, int block_length = 1024) {
    // Just the two creating calls, create and memory, pass a block_length. The opening calls leave
    // it at 1024, because a stored tree already has its own block size.
    Options options;
    options.block_length = block_length;
    options.cache_blocks = cache_blocks;
    options.read_only = readonly;
    options.wait = wait;
    options.sync = sync;
    options.report = report_stream();
    return options;
}

}  // namespace

// The counter is atomic because trees can be made on several threads at once, and the increment
// comes first, so the first tree gets 1. The number is the key of the per-thread maps in
// thread_reader. A tree's address would not do as a key: a new tree may be allocated where a
// destroyed one stood, and a thread would then find the old tree's reader.
std::uint64_t TreeBinding::next_serial() {
    static std::atomic<std::uint64_t> serial{0};
    return ++serial;
}

// Gives the calling thread a read-only index of its own on the same file. The first call on a
// thread finds nothing in its map, opens the file and enters the reader twice: in readers_, which
// owns it so that close_readers can reach it, and in the thread's map. Later calls on that thread
// end at the lookup.
TreeBinding::Reader& TreeBinding::thread_reader() {
    // Per thread: the readers it has, by tree. An entry of a tree that is gone is never
    // asked for again, as serials are not reused.
    thread_local std::unordered_map<std::uint64_t, Reader*> mine;
    // The map belongs to this thread alone, so the usual case takes no mutex, and threads that
    // already have their readers do not wait for one another here.
    auto found = mine.find(serial_);
    if (found != mine.end()) return *found->second;
    // The opening happens before the mutex is taken, so a slow file does not hold up other
    // threads. If it throws, the unique_ptr frees the reader, and neither readers_ nor the map has
    // an entry for it; the next call simply tries again.
    std::unique_ptr<Reader> reader(new Reader);
    // The path kept in the options is used rather than the one the caller first wrote: a relative
    // path would lead a thread that starts after a change of working directory to a different
    // file. The reader gets a page cache setting equal to the one stored for the tree.
    reader->index =
        Index::open(options_.absolute_path, index_options(options_.cache_blocks, true, false, options_.sync));
    // readers_ is shared by the threads that add to it and by close_readers, which walks it. The
    // lock is held until the return expression below has been evaluated, so back() is still the
    // reader added here.
    std::lock_guard<std::mutex> lock(readers_mutex_);
    readers_.push_back(std::move(reader));
    // The map keeps a plain pointer to the Reader object on the heap, not to the vector's slot, so
    // it stays valid when readers_ grows and moves its unique_ptrs.
    mine[serial_] = readers_.back().get();
    return *readers_.back();
}

// Raises the closed flag, then waits for each reader's current call and closes its index. The
// Reader objects stay in readers_ afterwards, because other threads' maps still hold plain
// pointers to them; erasing them here would leave those pointers dangling.
void TreeBinding::close_readers() {
    // Set before the first busy flag is read. For a call that marks its reader busy and then looks
    // at closed_, this order matters: with the two swapped, it could begin just after its reader
    // was found idle.
    closed_.store(true);
    std::lock_guard<std::mutex> lock(readers_mutex_);
    // In a child made by fork() only the forking thread lives on: a call another thread
    // had under way in the parent never ends here, and none is waited for.
    const bool forked = ::getpid() != owner_;
    // The mutex is held during the wait, so the list cannot grow under the loop. A thread that is
    // opening its first reader waits at the registration until the loop is through.
    for (std::unique_ptr<Reader>& r : readers_) {
        while (!forked && r->busy.load()) std::this_thread::yield();
        // The destructor comes through here again after an explicit close(), so this is also
        // called on readers that are closed already.
        r->index->close();
    }
}

// Has two ways out. In a copy made by fork() the index pointer is released without running its
// destructor. Otherwise the tree is closed as close() does it, but without a rollback, so changes
// not yet committed are written.
TreeBinding::~TreeBinding() {
    if (copied_by_fork()) {
        // Closing would commit into the parent's file; the copy is dropped unclosed.
        (void)index_.release();
        // Leaving here also skips remove_scratch(): the folder of a memory tree belongs to the
        // parent process, which may still be working in it.
        return;
    }
    // A destructor must not let an exception out, since that would end the process. A failed close
    // is therefore reported on the standard error stream, and the folder below is removed in that
    // case too.
    try {
        close_readers();
        index_->close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillon: closing %s failed: %s\n", index_->path().c_str(), e.what());
    }
    remove_scratch();
}

// Ends the tree's use, with roll_back saying what happens to changes since the last commit: true
// when a with block is left by an exception, so that they are dropped before closing would commit
// them.
void TreeBinding::close(bool roll_back) {
    refuse_in_child();  // before the cleanup, which would remove a memory tree's folder
    // The removal sits in a destructor so that it also happens when the rollback or the close
    // throws. Being declared before unlocked, it is destroyed after it, so the folder is removed
    // last, with the interpreter lock held again.
    struct Cleanup {
        TreeBinding& self;
        ~Cleanup() { self.remove_scratch(); }
    } cleanup{*this};
    // Waiting for readers and writing back the cache can take long. With the interpreter lock
    // released, other Python threads go on meanwhile, among them those whose searches
    // close_readers() is waiting for.
    pybind11::gil_scoped_release unlocked;
    close_readers();
    locked([&](Index& index) {
        // The test for an open index covers a tree closed inside a with block that is then left by
        // an exception: there is no transaction to roll back any more, and just the repeated close
        // follows.
        if (roll_back && index.is_open()) index.rollback();
        index.close();
    });
}

// Deletes the folder of a memory tree; for a tree with a file of its own the name is empty and
// nothing is touched. The walk is one level deep, which is enough for files that lie directly in
// the folder. Results of the system calls are ignored, as this also runs from destructors, where
// there is nobody to report to.
void TreeBinding::remove_scratch() {
    if (scratch_dir_.empty()) return;
    // The tree file and whatever the index kept beside it (a journal).
    if (DIR* dir = ::opendir(scratch_dir_.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") ::unlink((scratch_dir_ + "/" + name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(scratch_dir_.c_str());
    // Clearing the name makes the call repeatable: close() removes the folder, and when the
    // destructor calls again it returns at the first test instead of reaching for a path that
    // someone else may have made since.
    scratch_dir_.clear();
}

// Returns quietly in the process that owns the tree and throws in a forked copy. The message gives
// both numbers, the owner recorded in owner_ and the process asking now, so that a log from
// several workers shows which one carried the tree over.
void TreeBinding::refuse_in_child() const {
    if (!copied_by_fork()) return;
    argument_error("the tree " + index_->path() + " was opened for writing by process " + std::to_string(owner_) +
                   ", and this is process " + std::to_string(::getpid()) +
                   ", a child made by fork(): a writer's lock and cache stay with the process that opened it, "
                   "so the child may not use it; open the tree again in the child");
}

namespace {

// os.fspath takes text, bytes and path objects such as pathlib.Path and raises TypeError for the
// rest, which passes through to the caller. It may still return bytes, so the result is tested
// rather than the argument.
std::string path_of(py::object path) {
    py::object text = py::module_::import("os").attr("fspath")(path);
    if (!py::isinstance<py::str>(text)) argument_error("the path must be text, not bytes");
    return text.cast<std::string>();
}

std::string absolute(const std::string& path) {
    // os.path.abspath works on the text alone: it joins the current working directory and tidies
    // dots and doubled slashes, but does not follow symbolic links. It is a Python call, so it
    // needs the interpreter lock.
    return py::module_::import("os").attr("path").attr("abspath")(path).cast<std::string>();
}

// A name argument (pack, search and the like) as text.
std::string text_value(const py::object& value, const char* name) {
    // The type is tested first because pybind11's conversion to std::string would take bytes as
    // well, and because a failed cast would not say which argument was meant. With pack=3 the
    // message reads "pack must be text, not int".
    if (!py::isinstance<py::str>(value))
        argument_error(std::string(name) + " must be text, not " +
                       py::str(value.get_type().attr("__name__")).cast<std::string>());
    return value.cast<std::string>();
}

// Passes None on as 0, which leaves the capacity to the search's own default. Since 0 has that
// meaning, a caller's explicit 0 is refused along with negative numbers instead of quietly turning
// into the default.
int heap_of(const py::object& heap) {
    if (heap.is_none()) return 0;
    const int h = int_value(heap, "heap");
    if (h < 1) argument_error("heap must be a positive number of entries, not " + std::to_string(h));
    return h;
}

// Why a file cannot be made at path: the folder's errno, 0 when nothing is found.
int create_errno(const std::string& path) {
    // Finds the folder part of the path: "a/b.tree" gives "a", "b.tree" without a slash gives ".",
    // and "/b.tree", whose only slash comes first, gives "/" rather than an empty string.
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    // The checks run from the general to the particular, so that the first one to fail names the
    // nearest cause: a missing folder gives ENOENT, a plain file in its place ENOTDIR, and a
    // folder that may not be changed the error of access().
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // Making a file in a folder takes both write and search permission on it, so the two are asked
    // for together.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return errno;
    return 0;
}

// Why the file at path cannot be opened as asked: its errno, 0 when it can.
int open_errno(const std::string& path, bool readonly) {
    // Tries the opening itself instead of looking at permission bits, so the system's own verdict
    // is reported, read-only file systems included. Without O_CREAT a missing file stays missing
    // and gives ENOENT.
    const int fd = ::open(path.c_str(), (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) return errno;
    // A folder can be opened for reading without an error, so it has to be recognized here. When
    // the file is asked for with O_RDWR, the opening above already fails with EISDIR. If fstat
    // itself fails, the path counts as no folder.
    struct stat st;
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    return folder ? EISDIR : 0;
}

// Library messages can end in a line break. It is cut off here because the text goes into a longer
// message, where it would break the line.
std::string trimmed(const Error& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Runs make, which creates the file and returns its index, and turns a failure into a Python error
// that fits the cause. The cause is looked for after the failure, so a creation that succeeds pays
// for one lstat and no more. Errors other than I/O failures pass unchanged. Both raising calls at
// the end must throw, as no index is returned after them.
template <typename Make>
std::unique_ptr<Index> create_index(const std::string& p, Make make) {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link whose target is missing also counts as
    // existing. With stat it would look free, and the creation would go through the link.
    if (::lstat(p.c_str(), &st) == 0) raise_file_error(EEXIST, "cannot create the tree file", p);
    try {
        // Lives inside the try block, so unwinding takes the interpreter lock back before the
        // handler below runs. The handler needs it, since it goes on to raise Python errors.
        py::gil_scoped_release unlocked;
        return make();
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::io_failure) throw;
        // A zero here means the folder gives no explanation, for instance when the disk is full;
        // the library's own error is then passed on with the path.
        const int err = create_errno(p);
        if (err != 0) raise_file_error(err, "cannot create the tree file", p, trimmed(e));
        raise_for_file(e, p);
    }
}

// Follows the same course as create_index, with open_errno as the search for a cause. Releasing
// the interpreter lock matters more here: with wait the opening may stand still until another
// process lets the file go, and the other threads of this interpreter should not stand still with
// it.
std::unique_ptr<Index> open_index(const std::string& p, int cache_blocks, bool readonly, bool wait, bool sync) {
    try {
        py::gil_scoped_release unlocked;
        return Index::open(p, index_options(cache_blocks, readonly, wait, sync));
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::io_failure) throw;
        const int err = open_errno(p, readonly);
        if (err != 0) raise_file_error(err, "cannot open the tree file", p, trimmed(e));
        raise_for_file(e, p);
    }
}

// Where a memory tree's folder goes: $TMPDIR when it is set, else memory itself when
// the system offers a tmpfs.
std::string scratch_base() {
    // A TMPDIR that is set but empty counts as not set. Its value is not tested for being usable,
    // and neither is /tmp as the last resort; a folder that cannot be made there is reported by
    // the caller, from mkdtemp's errno.
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') return tmp;
    return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

// n ids as a new int64 array, copied under the lock.
py::array_t<std::int64_t> ids_copied(const int* ids, std::size_t n) {
    // Takes a pointer and a count rather than a vector because callers may have a buffer longer
    // than its filled part, as nearest does. The array owns its values, so the buffer may go as
    // soon as this returns.
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(n));
    std::int64_t* out = a.mutable_data();
    for (std::size_t i = 0; i < n; i++) out[i] = ids[i];
    return a;
}

// A resting query record of 4*d floats for a box in the library's order.
std::vector<float> record_of_box(const float* mbr, int d) {
    // A record holds the box in its first 2*d floats and the velocities of the same edges in the
    // last 2*d. With d = 2 that is 8 floats: the box in 0 to 3 and zeros, meaning no motion, in 4
    // to 7.
    std::vector<float> record(4 * static_cast<std::size_t>(d), 0.0f);
    std::memcpy(record.data(), mbr, sizeof(float) * 2 * static_cast<std::size_t>(d));
    return record;
}

// A resting query record for a point.
std::vector<float> record_of_point(const float* p, int d) {
    // A point is stored as a box without extent, each coordinate standing as both low and high:
    // (5, 7) becomes 5, 5, 7, 7, 0, 0, 0, 0.
    std::vector<float> record(4 * static_cast<std::size_t>(d), 0.0f);
    for (int i = 0; i < d; i++) record[2 * i] = record[2 * i + 1] = p[i];
    return record;
}

// The moving point's record: position and velocity as degenerate intervals.
std::vector<float> moving_point_of(py::object point, py::object velocity, int d) {
    // Both vectors are read before the record is filled, so a wrong velocity is reported before
    // any work. With d = 2, the point (5, 7) and the velocity (1, -2) give 5, 5, 7, 7, 1, 1, -2,
    // -2: both edges of a dimension move alike, so the box stays without extent.
    FloatArray p = float_vector(point, static_cast<std::size_t>(d), "point");
    FloatArray v = float_vector(velocity, static_cast<std::size_t>(d), "velocity");
    std::vector<float> record(4 * static_cast<std::size_t>(d));
    for (int i = 0; i < d; i++) {
        record[2 * i] = record[2 * i + 1] = p.data()[i];
        record[2 * d + 2 * i] = record[2 * d + 2 * i + 1] = v.data()[i];
    }
    return record;
}

// Points or boxes as the nearest searches take them: rows of d numbers (points) or of
// 2d (boxes, in the caller's order), as query records of 4*d floats each.
struct Geometries {
    // Row r begins at r * 4 * d, so with d = 2 the third row begins at 16. The one flag boxes
    // holds for the whole batch and decides which kernels the callers choose, which is why points
    // and boxes cannot be mixed in one call.
    std::vector<float> records;
    std::size_t n = 0;
    bool boxes = false;
};

// Decides by width whether value holds points or boxes: d numbers make a point and 2*d a box,
// which cannot be confused since d is at least 1. A single geometry given as plain numbers is
// settled without NumPy; whatever else comes is probed for its shape, then read by the checking
// functions. A value that fits neither width ends in an error that names the shape found.
Geometries geometries_of(py::handle value, const BoxOrder& order, const char* name, bool single) {
    const std::size_t d = static_cast<std::size_t>(order.d);
    Geometries g;
    if (single) {
        // A list or tuple of plain numbers: its length says point or box, without NumPy.
        std::vector<float> plain(2 * d);
        // The record is prepared with zeros before the kind of value is known. The NumPy path
        // below finds it already at its final size, so its resize changes nothing, and the
        // velocity half remains zero there too.
        g.n = 1;
        g.records.assign(4 * d, 0.0f);
        // With d = 2, (5, 5) is taken here as a point, while (0, 0, 10, 10) fails this test on its
        // length and is taken as a box by the next one.
        if (plain_numbers(value, d, name, plain.data())) {
            for (std::size_t i = 0; i < d; i++) g.records[2 * i] = g.records[2 * i + 1] = plain[i];
            return g;
        }
        if (plain_numbers(value, 2 * d, name, plain.data())) {
            g.boxes = true;
            // The box is read a second time from value because plain holds it in the caller's
            // order. read_box puts it into the library's order and writes it directly into the
            // first half of the record.
            read_box(value, order, name, g.records.data());
            return g;
        }
    }
    // ensure() returns an empty handle, with the Python error cleared, when value cannot become an
    // array. Such a value, like one with the wrong number of dimensions, leaves width at 0 and so
    // reaches the error below.
    py::array probe = py::array::ensure(value);
    std::size_t width = 0;
    if (probe && probe.ndim() == (single ? 1 : 2) && probe.ndim() >= 1)
        width = static_cast<std::size_t>(probe.shape(probe.ndim() - 1));
    // NumPy gives an empty list the shape (0,), with no second dimension to read a width from. It
    // is taken as a batch of no points, so that an empty input does not fail for its shape.
    if (!single && probe && probe.ndim() == 1 && probe.shape(0) == 0) width = d;
    if (width == 2 * d) {
        g.boxes = true;
        std::vector<float> mbrs(single ? 2 * d : 0);
        if (single) read_box(value, order, name, mbrs.data());
        else mbrs = read_boxes(value, order, name);
        g.n = mbrs.size() / (2 * d);
        g.records.resize(g.n * 4 * d, 0.0f);
        // Spreads tightly packed boxes into records of twice the length. With d = 2, row 1 moves
        // from floats 4 to 7 to floats 8 to 11, and 12 to 15 keep the zeros that resize put there.
        for (std::size_t r = 0; r < g.n; r++)
            std::memcpy(g.records.data() + r * 4 * d, mbrs.data() + r * 2 * d, sizeof(float) * 2 * d);
        return g;
    }
    if (width != d) {
        const std::string what = single ? "a point of " + std::to_string(d) + " numbers or a box of " +
                                              std::to_string(2 * d) + " (" + order.layout() + ")"
                                        : "an n x " + std::to_string(d) + " array of points or an n x " +
                                              std::to_string(2 * d) + " array of boxes (" + order.layout() + ")";
        std::string shape = "(";
        if (probe)
            for (py::ssize_t i = 0; i < probe.ndim(); i++)
                shape += (i ? ", " : "") + std::to_string(probe.shape(i));
        // Writes the shape as Python does, where a tuple of one needs a comma: (3,) for a vector,
        // (3, 5) for a table.
        shape += probe && probe.ndim() == 1 ? ",)" : ")";
        argument_error(std::string(name) + " must be " + what + (probe ? ", not shape " + shape : ""));
    }
    // float_vector and float_rows do the checking; the probe above served to choose between the
    // two readings and nothing else.
    FloatArray rows = single ? float_vector(value, d, name) : float_rows(value, d, name);
    g.n = single ? 1 : static_cast<std::size_t>(rows.shape(0));
    g.records.resize(g.n * 4 * d, 0.0f);
    for (std::size_t r = 0; r < g.n; r++)
        for (std::size_t i = 0; i < d; i++)
            g.records[r * 4 * d + 2 * i] = g.records[r * 4 * d + 2 * i + 1] = rows.data()[r * d + i];
    return g;
}

// The results of one k-nearest search as the tuple the methods return.
py::tuple nearest_tuple(TreeBinding& self, const std::vector<float>& record, int k, const SearchOptions& options,
                        bool with_boxes) {
    // The output buffers have room for k results and the search reports how many it filled. They
    // are ordinary vectors made beforehand, so the search can write to them without touching a
    // Python object. Boxes take 2*d floats per result and are allocated just when asked for;
    // otherwise the search gets a null pointer.
    const int d = self.dimension();
    std::vector<int> ids(static_cast<std::size_t>(k));
    std::vector<float> values(static_cast<std::size_t>(k));
    std::vector<float> boxes(with_boxes ? 2 * static_cast<std::size_t>(d) * k : 0);
    int io = 0;
    const int n = self.run([&](Index& index) {
        return index.nearest(record.data(), k, options, ids.data(), values.data(),
                             with_boxes ? boxes.data() : nullptr, io);
    });
    // Fewer than k results come back when the tree has fewer objects. The unused ends are cut off
    // here so that they do not reach the caller as results; the boxes need no cut, since their
    // count is passed along below.
    ids.resize(static_cast<std::size_t>(n));
    values.resize(static_cast<std::size_t>(n));
    py::array_t<std::int64_t> id_out = ids_copied(ids.data(), ids.size());
    py::array_t<float> value_out = array_of(values);
    if (!with_boxes) return py::make_tuple(id_out, value_out, io);
    return py::make_tuple(id_out, value_out, caller_boxes(boxes.data(), static_cast<std::size_t>(n), self.order(), true),
                          io);
}

// Names and capacity are settled here, before the search starts and while the interpreter lock is
// held, which heap_of needs to look at its Python object.
SearchOptions options_of(const std::string& search, const py::object& heap, const std::string& kernels, bool drain) {
    SearchOptions options;
    options.discipline = discipline_named(search);
    options.kernels = kernels_named(kernels);
    options.heap_capacity = heap_of(heap);
    options.drain = drain;
    return options;
}

// value, or (value, io) when the caller asked for the I/O.
py::object with_io_if(bool with_io, py::object value, py::object io) {
    // Both values are already built when this is called, so the I/O object is made even if it is
    // then dropped. The explicit py::object gives the two arms of the conditional the same type.
    return with_io ? py::object(py::make_tuple(value, io)) : value;
}

// One window query for box (in the caller's order): the ids found (ascending), in a
// buffer of the thread's, and the I/O.
int window_ids(TreeBinding& self, py::handle box, LentIds& found) {
    // The box is read and checked into a local buffer first, so the lambda needs nothing from
    // Python. LentIds hands out an emptied vector, so after the call found holds the ids of this
    // query and no others.
    BoxBuffer window(self.order().width());
    float* w = window.data();
    read_box(box, self.order(), "box", w);
    return self.run([&](Index& index) { return index.range(w, found.ids); });
}

// One window query per row of boxes (checked first, in the caller's order), each
// appending its ids to ids; then done(q, io) (q from 0 to n - 1, the lock released).
template <typename Done>
void window_batch(TreeBinding& self, py::handle boxes, std::vector<int>& ids, Done&& done) {
    // Copies and checks the whole batch before the first search, so a bad last row is reported
    // without any work done. The ids pile up from query to query unless done clears them:
    // range_many does, while query and _query_runs let them grow and note where each run ends.
    // done runs without the interpreter lock and must not touch Python objects.
    const std::size_t cols = self.order().width();
    const std::vector<float> windows = read_boxes(boxes, self.order(), "boxes");
    const std::size_t n = windows.size() / cols;
    self.run([&](Index& index) {
        for (std::size_t q = 0; q < n; q++) done(q, index.range(windows.data() + q * cols, ids));
    });
}

// The iterator of Tree.browse: keeps its tree alive and reaches it only through the
// tree's run(), so it takes the same lock as every other call.
class BrowseIterator {
public:
    // The browser stays tied to the index it is made on here. next() and io() therefore go through
    // run_locked as well and use browser_ itself, leaving aside the index that the call hands
    // them.
    BrowseIterator(py::object tree, TreeBinding& binding, const FloatArray& point)
        : tree_(std::move(tree)), binding_(binding) {
        binding_.run_locked([&](Index& index) { browser_.reset(new IndexBrowser(index, point.data())); });
    }
    py::tuple next() {
        int id = 0;
        float distance = 0.0f;
        const bool found = binding_.run_locked([&](Index&) { return browser_->next(id, distance); });
        // Thrown after run_locked has returned, so the tree's lock is no longer held when Python
        // sees StopIteration and the loop ends.
        if (!found) throw py::stop_iteration();
        return py::make_tuple(id, distance);
    }
    long long io() { return binding_.run_locked([&](Index&) { return browser_->io(); }); }

private:
    py::object tree_;  // declared first: outlives the browser, which refers to its index
    // A plain reference to the C++ object inside the Python tree; it stays valid because tree_
    // holds a reference to that Python object.
    TreeBinding& binding_;
    std::unique_ptr<IndexBrowser> browser_;
};

const char kTreeDoc[] = R"doc(A stored R*-tree of d-dimensional boxes with integer identifiers.

Boxes are float32 and come, by default (interleaved=True), as Rtree and shapely's
`bounds` write them: min0, min1, ..., max0, max1, ... - a 2-d box is
(minx, miny, maxx, maxy), so tree.intersection(geom.bounds) works as it reads. A tree
opened with interleaved=False takes and returns boxes in the order of the tree files
and the program: low0, high0, low1, high1, ... - (x0, x1, y0, y1). Points are d
numbers either way. Every box and point is checked: the right length, finite, and no
low above its high (ArgumentError otherwise). Intervals are closed: touching boxes meet.

Two families of calls:
- intersection, count, nearest, query, query_nearest, bounds: the Rtree and STRtree
  idioms; they return plain arrays (with_io=True adds the I/O).
- range, range_many, knn, knn_many, browse, nearest_moving, influence: the
  experiment calls; they return the I/O of every query beside its answer.

The I/O of a query is the node reads that missed the tree's page cache (with
cache_blocks=0 every node read counts), plus the simulated page reads of a best-first
search's heap overflow. tree.io adds them all up since opening or reset_io().

Make one with Tree.create, Tree.open or Tree.memory; use it in a with block, or call
close(). Changes are transactions: commit() makes them durable, rollback() forgets
them, closing commits, and a with block left by an exception rolls back first.
Failures raise a subclass of quillon.Error: ArgumentError (a ValueError), FileError
(an OSError), CorruptFileError, CapacityError or InternalError. A read-only tree
pickles (as its path and options; it reopens read-only in the process that unpickles
it), so it can be handed to multiprocessing, concurrent.futures or Dask workers.)doc";

const char kInterleavedDoc[] = R"doc(interleaved=True (the default) reads and returns boxes as min0, min1, ...,
max0, max1, ... (Rtree's default, shapely's bounds); False as low0, high0, low1,
high1, ... (the tree files' and the program's order).)doc";

}  // namespace

void bind_tree(py::module_& m) {
    py::class_<TreeBinding> tree(m, "Tree", kTreeDoc);

    py::class_<BrowseIterator> browse(m, "Browse", R"doc(The iterator that Tree.browse returns: (id, squared distance)
pairs, nearest first, each read when asked for.)doc");
    browse.def("__iter__", [](py::object self) { return self; });
    browse.def("__next__", &BrowseIterator::next);
    browse.def_property_readonly("io", &BrowseIterator::io,
                                 "The I/O of this browsing so far: node reads that missed the tree's cache.");

    // The documentation text is put together in a temporary string whose memory ends with this
    // statement. That is enough, because pybind11 makes its own copy when the function is
    // registered; the same holds for open below.
    tree.def_static(
        "create",
        [](py::object path, IntArg<kDimName> dim, IntArg<kBlockLengthName> block_length,
           IntArg<kCacheBlocksName> cache_blocks, bool sync, bool interleaved) {
            // The path becomes a C++ string before create_index is called, because the lambda
            // passed to it runs with the interpreter lock released.
            const std::string p = path_of(path);
            std::unique_ptr<Index> index =
                create_index(p, [&] {
                    return Index::create(p, dim, index_options(cache_blocks, false, false, sync, block_length));
                });
            return std::unique_ptr<TreeBinding>(new TreeBinding(std::move(index), {absolute(p), 0, sync, interleaved}));
        },
        "path"_a, "dim"_a, "block_length"_a = 1024, "cache_blocks"_a = 250, "sync"_a = true, "interleaved"_a = true,
        (std::string(R"doc(Creates a new, empty tree file of dimension dim, open for changes.

block_length is the bytes per node block (1024, at most 65536); it and dim must give
at least 5 entries per node. cache_blocks is the page cache in blocks (250); a cache
changes only the speed of updates, never the file. An existing file raises
FileExistsError (a quillon.FileError), a missing folder FileNotFoundError.
sync=False skips every fsync: faster, but a power loss may undo committed work.
)doc") + kInterleavedDoc).c_str());

    tree.def_static(
        "open",
        [](py::object path, IntArg<kCacheBlocksName> cache_blocks, bool readonly, bool wait, bool sync,
           bool interleaved) {
            const std::string p = path_of(path);
            std::unique_ptr<Index> index = open_index(p, cache_blocks, readonly, wait, sync);
            // The cache size is stored beside the index so that the readers opened later for other
            // threads start with the same setting.
            return std::unique_ptr<TreeBinding>(new TreeBinding(std::move(index), {absolute(p), cache_blocks, sync, interleaved}));
        },
        "path"_a, "cache_blocks"_a = 0, "readonly"_a = true, "wait"_a = false, "sync"_a = true, "interleaved"_a = true,
        (std::string(R"doc(Opens a stored tree file.

cache_blocks is the page cache in blocks (0: none, so every node read counts as I/O,
as in the program's range and knn modes). A read-only tree shares the file with other
readers and never writes to it (a file of mode 0444 will do); readonly=False opens it
for insert, delete and build, alone. A missing file raises FileNotFoundError, a
refused permission PermissionError (both quillon.FileError). A tree another process
holds raises FileError, or is waited for with wait=True. sync as in create.
)doc") + kInterleavedDoc).c_str());

    tree.def_static(
        "memory",
        [](IntArg<kDimName> dim, IntArg<kBlockLengthName> block_length, IntArg<kCacheBlocksName> cache_blocks,
           bool interleaved) {
            // mkdtemp replaces the six X characters in place, so it needs writable memory, and dir
            // holds the real name afterwards. The folder is made for its owner alone, and its
            // unique name lets several memory trees exist side by side.
            std::string dir = scratch_base() + "/quillon-memory-XXXXXX";
            if (::mkdtemp(&dir[0]) == nullptr)
                raise_file_error(errno, "cannot make a folder for a memory tree", dir);
            const std::string p = dir + "/memory.tree";
            std::unique_ptr<Index> index;
            // Until the binding exists, nobody else knows the folder, so a failed creation has to
            // remove it here before the error goes on.
            try {
                index = create_index(p, [&] {
                    return Index::create(p, dim, index_options(cache_blocks, false, false, false, block_length));
                });
            } catch (...) {
                ::rmdir(dir.c_str());
                throw;
            }
            // Passing dir hands the folder over: from now on remove_scratch(), called by close()
            // or by the destructor, deletes it.
            return std::unique_ptr<TreeBinding>(
                new TreeBinding(std::move(index), {p, cache_blocks, false, interleaved}, dir));
        },
        "dim"_a, "block_length"_a = 1024, "cache_blocks"_a = 250, "interleaved"_a = true,
        R"doc(A new, empty tree without a file of its own, open for changes: what Rtree's
in-memory index is, with every call and I/O count of a stored tree. Its blocks live in
a private folder in $TMPDIR if set, else /dev/shm (memory), else /tmp, that closing
(or the tree's end) removes; nothing is synced. It cannot be pickled or reopened. Arguments as in create.)doc");

    tree.def(
        "close", [](TreeBinding& self) { self.close(); },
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
    tree.def(
        "__enter__", [](py::object self) { return self; }, "Returns the tree itself, for a with block.");
    tree.def(
        "__exit__",
        [](TreeBinding& self, py::object type, py::object, py::object) {
            // Python passes None as the type when the block ended normally, so this closes with a
            // commit then and with a rollback otherwise. Returning false tells Python not to
            // swallow the exception.
            self.close(!type.is_none());
            return false;
        },
        "type"_a, "value"_a, "traceback"_a,
        R"doc(Closes the tree, which commits; leaving the block by an exception rolls back the
changes since the last commit first.)doc");

    tree.def(py::pickle(
        [](TreeBinding& self) {
            if (self.in_memory()) throw py::type_error("a memory tree cannot be pickled: it has no file to reopen");
            bool open = false, readonly = false;
            int cache_blocks = 0;
            // The three values are read in one call so that they describe the same moment; in
            // separate calls, another thread could close the tree in between. The last two are
            // asked for just when the index is open.
            self.run([&](Index& index) {
                open = index.is_open();
                readonly = open && index.readonly();
                if (open) cache_blocks = index.cache_blocks();
            });
            if (!open) throw py::type_error("a closed tree cannot be pickled");
            if (!readonly)
                throw py::type_error(
                    "a tree open for changes cannot be pickled: commit() or close() it, then pickle "
                    "Tree.open(path) (read-only), which every process can share");
            // The leading 1 marks the layout of this tuple and is checked when it is read back.
            // The path is the absolute one, since the other process may have a different working
            // directory. The cache size comes from the index and not from the stored options, so a
            // size set after the opening travels along.
            return py::make_tuple(1, self.options().absolute_path, cache_blocks, self.options().interleaved,
                                  self.options().sync);
        },
        [](py::tuple state) {
            // The length is tested first, so that the accesses below stay within the tuple even
            // for a foreign state.
            if (state.size() != 5 || state[0].cast<int>() != 1)
                throw py::type_error("not the pickled state of a quillon.Tree");
            const std::string p = state[1].cast<std::string>();
            // The tuple has interleaved at 3 and sync at 4, while the struct takes sync before
            // interleaved, hence the crossed indices. Changing either order means changing this
            // line.
            const OpenOptions options{p, state[2].cast<int>(), state[4].cast<bool>(), state[3].cast<bool>()};
            std::unique_ptr<Index> index = open_index(p, options.cache_blocks, true, false, options.sync);
            return std::unique_ptr<TreeBinding>(new TreeBinding(std::move(index), options));
        }));

    tree.def_property_readonly(
        "closed", [](TreeBinding& self) { return self.run([](Index& index) { return !index.is_open(); }); },
        "Whether close() has run.");
    tree.def_property_readonly(
        "path",
        [](TreeBinding& self) -> py::object {
            if (self.in_memory()) return py::none();
            return py::str(self.run([](Index& index) { return index.path(); }));
        },
        "The tree file's path; None for a memory tree.");
    tree.def_property_readonly(
        "readonly", [](TreeBinding& self) { return self.run([](Index& index) { return index.readonly(); }); },
        "Whether the tree refuses changes.");
    tree.def_property_readonly(
        "interleaved", [](TreeBinding& self) { return self.order().interleaved; },
        "Whether boxes are read and returned as min0, min1, ..., max0, max1, ... (else low0, high0, ...).");
    tree.def_property_readonly(
        "dimension", [](TreeBinding& self) { return self.dimension(); }, "The dimension d of every box.");
    tree.def_property_readonly(
        "block_length", [](TreeBinding& self) { return self.run([](Index& index) { return index.block_length(); }); },
        "Bytes per node block.");
    tree.def_property_readonly(
        "data_count", [](TreeBinding& self) { return self.run([](Index& index) { return index.data_count(); }); },
        "The number of objects stored.");
    tree.def(
        "__len__", [](TreeBinding& self) { return self.run([](Index& index) { return index.data_count(); }); },
        "len(tree): the number of objects stored.");
    tree.def("__repr__", [](TreeBinding& self) {
        const bool memory = self.in_memory();
        return self.run([&](Index& index) {
            const std::string where = memory ? "in memory" : index.path();
            if (!index.is_open()) return "<quillon.Tree " + where + " (closed)>";
            return "<quillon.Tree " + where + ": " + std::to_string(index.dimension()) + "-d, " +
                   std::to_string(index.data_count()) + " objects>";
        });
    });
    tree.def_property_readonly(
        "bounds",
        [](TreeBinding& self) -> py::object {
            // A tree without objects has no cover: the index then answers false and mbr is not
            // looked at.
            std::vector<float> mbr(self.order().width());
            const bool any = self.run([&](Index& index) { return index.bounds(mbr.data()); });
            if (!any) return py::none();
            return caller_boxes(mbr.data(), 1, self.order(), false);
        },
        R"doc(The tree's cover: the smallest box holding every stored box, in the tree's box
order (float32); None for an empty tree. Reads the root node (I/O without a cache).)doc");

    tree.def_property(
        "cache_blocks",
        [](TreeBinding& self) { return self.run([](Index& index) { return index.cache_blocks(); }); },
        [](TreeBinding& self, IntArg<kCacheBlocksName> blocks) {
            self.run([&](Index& index) { index.set_cache_blocks(blocks); });
        },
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
        [](TreeBinding& self, py::object id, py::object box, py::object highs) {
            const BoxOrder& order = self.order();
            const int object = id_value(id, "id");
            std::vector<float> mbr(order.width());
            // The box comes either whole, in the tree's order, or as separate lows and highs. The
            // second form is woven straight into the library's order: lows (0, 1) and highs (10,
            // 11) give 0, 10, 1, 11.
            if (highs.is_none()) {
                read_box(box, order, "box", mbr.data());
            } else {
                FloatArray low = float_vector(box, static_cast<std::size_t>(order.d), "lows");
                FloatArray high = float_vector(highs, static_cast<std::size_t>(order.d), "highs");
                for (int i = 0; i < order.d; i++) {
                    mbr[2 * i] = low.data()[i];
                    mbr[2 * i + 1] = high.data()[i];
                }
                // Runs the checks that read_box does for the other form; the boxes it returns are
                // not needed, as mbr is already laid out. The order passed has interleaved off
                // whatever the tree's setting: read as interleaved, 0, 10, 1, 11 would be a box
                // from (0, 10) to (1, 11).
                check_boxes(FloatArray(py::array_t<float>({py::ssize_t(1), static_cast<py::ssize_t>(order.width())},
                                                          mbr.data())),
                            BoxOrder{order.d, false}, "lows, highs");
            }
            self.run([&](Index& index) { index.insert(object, mbr.data()); });
        },
        "id"_a, "box"_a, "highs"_a = py::none(),
        R"doc(Inserts one object: its identifier (a 32-bit integer) and its box, in the tree's
box order - insert(id, (minx, miny, maxx, maxy)) as in Rtree - or as the d low and d
high coordinates: insert(id, lows, highs).)doc");

    tree.def(
        "insert_many",
        [](TreeBinding& self, py::object ids, py::object boxes, py::object highs, py::object pack,
           RealArg<kFillName> fill) {
            const BoxOrder& order = self.order();
            const int d = order.d;
            // Plain insertion has no use for a fill, so a value other than the default is refused
            // instead of being silently ignored.
            if (pack.is_none() && fill != 1.0) argument_error("fill needs pack=\"str\" or pack=\"hilbert\"");
            const bool packing = !pack.is_none();
            // Without packing the method is a filler that nothing reads. A wrong name is reported
            // here, before the boxes are converted.
            const PackMethod method = packing ? pack_method_named(text_value(pack, "pack")) : PackMethod::str;
            std::vector<float> mbrs;
            // Errors about the boxes are caught so that the message can say that the tree is
            // unchanged. The ids are read after this block, so an error about them comes without
            // that addition, but still before the first insertion.
            try {
                if (highs.is_none()) {
                    mbrs = read_boxes(boxes, order, "boxes");
                } else {
                    FloatArray lo = float_rows(boxes, static_cast<std::size_t>(d), "lows");
                    FloatArray hi = float_rows(highs, static_cast<std::size_t>(d), "highs");
                    if (lo.shape(0) != hi.shape(0))
                        argument_error("lows has " + std::to_string(lo.shape(0)) + " rows but highs " +
                                       std::to_string(hi.shape(0)));
                    // Weaves the two arrays into one with a low and its high side by side. With d
                    // = 2, row 1 and dimension 0 read element 2 of each input and write elements 4
                    // and 5.
                    FloatArray rows({lo.shape(0), static_cast<py::ssize_t>(2 * d)});
                    float* out = rows.mutable_data();
                    for (py::ssize_t r = 0; r < lo.shape(0); r++) {
                        for (int i = 0; i < d; i++) {
                            out[2 * (r * d + i)] = lo.data()[r * d + i];
                            out[2 * (r * d + i) + 1] = hi.data()[r * d + i];
                        }
                    }
                    mbrs = check_boxes(rows, BoxOrder{d, false}, "lows, highs");
                }
            } catch (const Error& e) {
                // Every box is checked before the first goes in.
                if (e.kind() != ErrorKind::bad_argument) throw;
                // The library's message may end in a line break, which would put the added words
                // on a line of their own.
                std::string text = e.what();
                if (!text.empty() && text.back() == '\n') text.pop_back();
                argument_error(text + (packing ? "; nothing was packed" : "; nothing was inserted"));
            }
            const std::size_t stride = order.width();
            const std::size_t n = mbrs.size() / stride;
            // The number of boxes sets how many ids are expected, so n is worked out from the
            // boxes first.
            std::vector<int> id_values = id_vector(ids, n, "ids");
            // From here on just C++ arrays are used. Packing takes the whole batch in one call,
            // because it has to sort it; insertion goes row by row. If an insertion throws, the
            // rows before it remain in the open transaction until a rollback forgets them.
            self.run([&](Index& index) {
                if (packing) {
                    index.pack(id_values.data(), mbrs.data(), static_cast<long long>(n), method, fill);
                    return;
                }
                for (std::size_t r = 0; r < n; r++) index.insert(id_values[r], mbrs.data() + r * stride);
            });
            return n;
        },
        "ids"_a, "boxes"_a, "highs"_a = py::none(), "pack"_a = py::none(), "fill"_a = 1.0,
        R"doc(Inserts n objects: ids (n integers) and their boxes, either as one n x 2d array
in the tree's box order (for an interleaved 2-d tree, rows of minx, miny, maxx, maxy:
GeoPandas' gdf.bounds.to_numpy() or shapely.bounds(geoms)) or as two n x d arrays of
lows and highs: insert_many(ids, boxes) or insert_many(ids, lows, highs), which reads
the same in either order. Every box is checked first; a bad one raises ArgumentError
naming its row, and nothing is inserted. Returns n.

pack="str" or "hilbert" (and fill) packs them into a new, empty tree instead, as
build(path, pack=...) does with the records of a file.)doc");

    tree.def(
        "delete",
        [](TreeBinding& self, py::object id, py::object box) {
            const int object = id_value(id, "id");
            std::vector<float> mbr(self.order().width());
            read_box(box, self.order(), "box", mbr.data());
            return self.run([&](Index& index) { return index.erase(object, mbr.data()); });
        },
        "id"_a, "box"_a,
        R"doc(Deletes the first stored object with this identifier whose box agrees with box
(in the tree's box order) within 1e-8, as Rtree's delete(id, coordinates). Returns
whether one was found.)doc");

    tree.def(
        "build",
        [](TreeBinding& self, py::object path, py::object pack, RealArg<kFillName> fill) {
            const std::string p = path_of(path);
            // Here the records come from a file that the index reads itself, so there are no boxes
            // to convert; as in insert_many, a fill without a packing method is refused.
            if (pack.is_none()) {
                if (fill != 1.0) argument_error("fill needs pack=\"str\" or pack=\"hilbert\"");
                return self.run([&](Index& index) { return index.insert_file(p); });
            }
            const PackMethod method = pack_method_named(text_value(pack, "pack"));
            return self.run([&](Index& index) { return index.pack_file(p, method, fill); });
        },
        "path"_a, "pack"_a = py::none(), "fill"_a = 1.0,
        R"doc(Inserts every record of a data-set text file (an identifier, then low and high
per dimension, whatever the tree's box order) in file order, as the program's build
does. Returns the number of records. A malformed record (or one whose box cannot be
stored) raises CorruptFileError; the records before it stay.

pack="str" (Sort-Tile-Recursive) or "hilbert" (Hilbert curve order of the box centres)
packs the records instead, as the program's build --pack does: sorted once, nodes
filled bottom-up to fill (0 < fill <= 1, default 1) of what they hold at rest, never
below the 40 % a split leaves. Much faster than insertion, and the same records always
give the same file. Only a new, empty tree can be packed (ArgumentError otherwise);
a malformed record raises CorruptFileError and nothing is packed. A packed tree is an
ordinary tree: insert, delete and every search work on it.)doc");

    // Window queries.
    tree.def(
        "range",
        [](TreeBinding& self, py::object box) {
            // The ids lie in the thread's lent buffer, which goes back when found leaves scope.
            // id_array therefore copies them, and the returned array does not depend on the
            // buffer.
            LentIds found;
            const int io = window_ids(self, box, found);
            return py::make_tuple(id_array(found.ids), io);
        },
        "box"_a,
        R"doc(Window query: the identifiers of the objects whose boxes meet box (in the tree's
box order), ascending. Returns (ids, io).)doc");

    tree.def(
        "intersection",
        [](TreeBinding& self, py::object box, bool with_io) {
            LentIds found;
            const int io = window_ids(self, box, found);
            return with_io_if(with_io, id_array(found.ids), py::int_(io));
        },
        "box"_a, "with_io"_a = false,
        R"doc(The identifiers of the objects whose boxes meet box (in the tree's box order:
tree.intersection(geom.bounds) for a shapely geometry), ascending, as an int64 array -
all at once, not a generator as Rtree's. with_io=True returns (ids, io).)doc");

    tree.def(
        "count",
        [](TreeBinding& self, py::object box, bool with_io) {
            BoxBuffer window(self.order().width());
            read_box(box, self.order(), "box", window.data());
            long long io = 0;
            // The window walk's reads, with no id gathered or sorted.
            const long long found = self.run([&](Index& index) {
                // The cost is the difference of the index's running counter before and after the
                // walk. Both readings are taken inside the same call, so they come from the same
                // index; a reading made outside could belong to another.
                const long long before = index.page_faults();
                const long long n = index.window_count(Box(window.data(), self.order().width()));
                io = index.page_faults() - before;
                return n;
            });
            return with_io_if(with_io, py::int_(found), py::int_(io));
        },
        "box"_a, "with_io"_a = false,
        R"doc(How many objects' boxes meet box (in the tree's box order), as Rtree's count.
with_io=True returns (count, io).)doc");

    tree.def(
        "range_many",
        [](TreeBinding& self, py::object boxes) {
            // Two buffers work together: one takes the ids of the current query and found collects
            // them, widened to int64, as separate runs. Queries that find 3 and 0 ids give one
            // array of three and one empty array, so list position and input row agree.
            BlockRuns found;
            LentIds one;  // each query's ids, before they join the runs
            std::vector<std::int64_t> io;
            window_batch(self, boxes, one.ids, [&](std::size_t, int cost) {
                io.push_back(cost);
                found.add(one.ids.data(), one.ids.size());
                // Without this, the next query would append to these ids and its run would contain
                // them again. Clearing keeps the vector's memory for the next query.
                one.ids.clear();
            });
            // window_batch has returned, so the interpreter lock is held again, as arrays() needs
            // to make Python objects.
            return py::make_tuple(found.arrays(), array_of(io));
        },
        "boxes"_a,
        R"doc(One window query per row of boxes (n x 2d, in the tree's box order). Returns
(ids, io): a list of n ascending identifier arrays and an array of the n queries' I/O.
The arrays are views of blocks of memory (1 MiB each) that the batch's arrays share and
later batches use again once none views them; a copy of a small array kept long frees
its block sooner.)doc");

    tree.def(
        "query",
        [](TreeBinding& self, py::object boxes, bool with_io) {
            // The ids stay in one buffer and ends notes its length after each query. Queries
            // finding 2, 0 and 3 ids give the ends 2, 2, 5, from which pairs() writes the row
            // numbers 0, 0, 2, 2, 2; a query without a hit leaves no pair.
            FlatRuns runs;
            window_batch(self, boxes, runs.lent.ids, [&](std::size_t, int cost) {
                runs.io.push_back(cost);
                runs.ends.push_back(runs.lent.ids.size());
            });
            return with_io_if(with_io, runs.pairs(), array_of(runs.io));
        },
        "boxes"_a, "with_io"_a = false,
        R"doc(Window queries in bulk, as shapely's STRtree.query: for boxes (n x 2d in the
tree's box order, or one box), a (2, m) int64 array of (input row, id) pairs of every
box that meets its row's window, by row and then ascending id. with_io=True returns
(pairs, io) with io the n queries' I/O.)doc");

    tree.def(
        "_query_runs",
        [](TreeBinding& self, py::object boxes) {
            LentIds lent;
            std::vector<std::int32_t> counts;
            std::vector<std::int64_t> io;
            // The buffer's length before the current query. The difference from its length
            // afterwards is the query's count: lengths of 2, 2 and 5 give the counts 2, 0 and 3,
            // and the counts add up to the number of ids.
            std::size_t before = 0;
            window_batch(self, boxes, lent.ids, [&](std::size_t, int cost) {
                io.push_back(cost);
                counts.push_back(static_cast<std::int32_t>(lent.ids.size() - before));
                before = lent.ids.size();
            });
            return py::make_tuple(array_of(lent.ids), array_of(counts), array_of(io));
        },
        "boxes"_a,
        R"doc(The window queries of query, for a partitioned index's tasks: (ids, counts, io),
every window's ascending ids one window after another (int32), how many each has (int32)
and each window's I/O: a quarter of the bytes of query's pairs.)doc");

    tree.def(
        "join",
        [](TreeBinding& self, TreeBinding& other, py::object within) {
            // Zero is the distance of boxes that overlap or touch, so a missing within and
            // within=0 ask for the same pairs.
            double distance = 0.0;
            if (!within.is_none()) {
                // Any real number (NumPy's included); a string or a list is named, not
                // left to a cast that says only that it failed.
                distance = PyBool_Check(within.ptr()) ? -1.0 : PyFloat_AsDouble(within.ptr());
                // Python's bool is a kind of int and would pass as 1.0 or 0.0, so it is sorted out
                // by hand. PyFloat_AsDouble returns -1.0 on failure, which may also be the number
                // given; the pending Python error tells the two apart.
                if (PyBool_Check(within.ptr()) || (distance == -1.0 && PyErr_Occurred())) {
                    // The pending error has to be cleared before a different one is raised, or
                    // Python would find two errors at once.
                    PyErr_Clear();
                    argument_error("within must be a number, not " +
                                   py::str(within.get_type().attr("__name__")).cast<std::string>());
                }
                // Written as a negated comparison so that NaN is refused too: it compares false
                // with everything, and the plain test distance < 0 would let it through.
                if (!(distance >= 0.0) || std::isinf(distance))
                    argument_error("within must be a finite number >= 0 (or None)");
            }
            // The number of pairs is not known beforehand, so the join grows these vectors itself.
            // Entry i of one belongs to entry i of the other.
            std::vector<int> ids_a, ids_b;
            long long io_a = 0, io_b = 0;
            self.run_with(other, [&](Index& mine, Index& theirs) {
                return mine.join(theirs, distance, ids_a, ids_b, io_a, io_b);
            });
            return py::make_tuple(ids_copied(ids_a.data(), ids_a.size()), ids_copied(ids_b.data(), ids_b.size()), io_a,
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

    // Nearest neighbours.
    tree.def(
        "knn",
        [](TreeBinding& self, py::object point, py::object k, const std::string& search, py::object heap,
           bool boxes) {
            const int d = self.dimension();
            std::vector<float> p(static_cast<std::size_t>(d));
            read_point(point, p.size(), "point", p.data());
            // The record has zero velocities, so the search that can handle moving queries runs
            // here with one at rest. The distances it returns are passed on squared, unlike those
            // of nearest.
            return nearest_tuple(self, record_of_point(p.data(), d), k_value(k), options_of(search, heap, "point", false),
                                 boxes);
        },
        "point"_a, "k"_a, "search"_a = "bf", "heap"_a = py::none(), "boxes"_a = false,
        R"doc(The k objects nearest to point (d numbers), by squared minimum distance to their
boxes, nearest first; among equal distances the one met first ranks first. k is 1 ..
1000000 here and in every other search, as for the program's knn --k.

search is "bf" (best-first), "df" (depth-first) or "hb" (memory-bounded best-first);
heap is the search heap's capacity in entries (default 1000 for bf, whose overflow is
charged as I/O of 30-entry pages; 10000 for df and hb, which raise CapacityError past
it). Returns (ids, distances, io), distances squared; fewer than k when the tree holds
fewer objects. With boxes=True: (ids, distances, boxes, io), boxes n x 2d in the
tree's box order.)doc");

    tree.def(
        "nearest",
        [](TreeBinding& self, py::object geometry, py::object k_arg, bool return_distance, bool with_io) {
            const int k = k_value(k_arg);
            Geometries g = geometries_of(geometry, self.order(), "geometry", true);
            SearchOptions options;
            // The form of the geometry chooses the kernels, so the caller does not name them: a
            // box is measured from its sides and not from a corner or its centre.
            options.kernels = g.boxes ? KernelFamily::box : KernelFamily::point;
            std::vector<int> ids;
            std::vector<float> values;
            int io = 0;
            // The buffers are sized inside the call because the object count has to come from the
            // index that is searched. With k = 1000000 and 40 objects there are 40 slots; an empty
            // tree still gets one, so that the search receives a positive k and real memory, and
            // fills none of it.
            const int filled = self.run([&](Index& index) {
                // No more result slots than objects: a k beyond them finds them all alike.
                const int slots = std::max(1, std::min(k, index.data_count()));
                ids.resize(static_cast<std::size_t>(slots));
                values.resize(static_cast<std::size_t>(slots));
                return index.nearest(g.records.data(), slots, options, ids.data(), values.data(), nullptr, io);
            });
            py::array_t<std::int64_t> id_out = ids_copied(ids.data(), static_cast<std::size_t>(filled));
            py::object result = id_out;
            if (return_distance) {
                py::array_t<double> distances(filled);
                // The search gives squared distances as float32. They are widened before the root
                // is taken, so the root itself is computed in double precision.
                for (int i = 0; i < filled; i++) distances.mutable_data()[i] = std::sqrt(static_cast<double>(values[i]));
                result = py::make_tuple(id_out, distances);
            }
            if (!with_io) return result;
            // At this point result is the pair of ids and distances, which is taken apart to
            // append the I/O at the same level. The four combinations of flags give ids, (ids,
            // io), (ids, distances) or (ids, distances, io).
            if (return_distance) return py::object(py::make_tuple(result[py::int_(0)], result[py::int_(1)], io));
            return py::object(py::make_tuple(result, io));
        },
        "geometry"_a, "k"_a = 1, "return_distance"_a = false, "with_io"_a = false,
        R"doc(The k objects nearest to geometry, nearest first, as an int64 array: geometry
is a point (d numbers), measured by the minimum distance to each object's box, or a
box (2d numbers in the tree's box order), measured by the minimum distance between
the boxes (0 for every box it meets). Exactly k ids (fewer when the tree holds fewer
objects): where objects tie at the k-th distance, those met first in the tree's walk
are taken (Rtree returns every tied one). return_distance=True returns (ids,
distances) with the distances themselves, not squared (as shapely's); with_io=True
adds the I/O at the end of the tuple. A point gives knn(point, k)'s ids and I/O.)doc");

    tree.def(
        "query_nearest",
        [](TreeBinding& self, py::object geometries, py::object k_arg, bool return_distance, bool with_io) {
            const int d = self.dimension();
            const int k = k_value(k_arg);
            Geometries g = geometries_of(geometries, self.order(), "geometries", false);
            SearchOptions options;
            options.kernels = g.boxes ? KernelFamily::box : KernelFamily::point;
            // The size applies to io alone, which has one entry per input row from the start;
            // pairs begins empty and is filled at the end of the search.
            std::vector<std::int64_t> pairs, io(g.n);
            std::vector<double> distances;
            std::size_t m = 0;
            self.run([&](Index& index) {
                const int slots = std::max(1, std::min(k, index.data_count()));
                // One pair of result buffers serves all rows, as each row's results are copied out
                // before the next search overwrites them.
                std::vector<int> found(static_cast<std::size_t>(slots));
                std::vector<float> distance(static_cast<std::size_t>(slots));
                std::vector<std::int64_t> rows, ids;
                std::vector<float> values;
                for (std::size_t q = 0; q < g.n; q++) {
                    int cost = 0;
                    const int filled = index.nearest(g.records.data() + q * 4 * d, slots, options, found.data(),
                                                     distance.data(), nullptr, cost);
                    io[q] = cost;
                    // Rows may give fewer results than slots, so the row number is stored beside
                    // each id. With two rows and k = 2 in a large enough tree, rows becomes 0, 0,
                    // 1, 1.
                    for (int i = 0; i < filled; i++) {
                        rows.push_back(static_cast<std::int64_t>(q));
                        ids.push_back(found[i]);
                        values.push_back(distance[i]);
                    }
                }
                m = ids.size();
                pairs = std::move(rows);
                // Laying the ids after the row numbers gives the memory order of a 2 x m array,
                // row numbers in its first row and ids in its second, so the array can be filled
                // by a single copy.
                pairs.insert(pairs.end(), ids.begin(), ids.end());
                if (return_distance)
                    for (const float v : values) distances.push_back(std::sqrt(static_cast<double>(v)));
            });
            // Without a single result m is 0 and the shape is (2, 0), so callers can still unpack
            // two rows.
            py::object out = array_of(pairs, 2, m);
            if (!return_distance && !with_io) return out;
            // The length of the tuple depends on the flags, so the parts are gathered in a list
            // first.
            py::list result;
            result.append(out);
            if (return_distance) result.append(array_of(distances));
            if (with_io) result.append(array_of(io));
            return py::object(py::tuple(result));
        },
        "geometries"_a, "k"_a = 1, "return_distance"_a = false, "with_io"_a = false,
        R"doc(nearest in bulk, as shapely's STRtree.query_nearest: for geometries (n x d
points, or n x 2d boxes in the tree's box order), a (2, m) int64 array of (input row,
id) pairs, each row's k nearest objects in order, nearest first (ties as in nearest).
return_distance=True returns (pairs, distances); with_io=True adds the n queries' I/O
at the end of the tuple.)doc");

    tree.def(
        "browse",
        [](py::object self, py::object point) {
            // The tree comes as a Python object so that the iterator can hold a reference to it:
            // in a loop over a tree that has no other name, the tree would otherwise go while it
            // is being browsed.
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
        [](TreeBinding& self, py::object points, py::object k_arg, const std::string& search, py::object heap) {
            const int d = self.dimension();
            const int k = k_value(k_arg);
            FloatArray rows = float_rows(points, static_cast<std::size_t>(d), "points");
            const std::size_t n = static_cast<std::size_t>(rows.shape(0));
            const SearchOptions options = options_of(search, heap, "point", false);
            // The result arrays are made while the interpreter lock is held, and the search writes
            // into them through plain pointers, which needs no lock. The arrays and rows outlive
            // the call, so the pointers stay valid throughout.
            py::array_t<std::int64_t> ids({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
            py::array_t<float> distances({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
            py::array_t<std::int64_t> io(static_cast<py::ssize_t>(n));
            std::int64_t* id_out = ids.mutable_data();
            float* distance_out = distances.mutable_data();
            std::int64_t* io_out = io.mutable_data();
            const float* data = rows.data();
            self.run([&](Index& index) {
                // These buffers are made once and overwritten by each row, so a long batch does
                // not allocate for every query.
                std::vector<float> record(4 * static_cast<std::size_t>(d));
                std::vector<int> found(static_cast<std::size_t>(k));
                std::vector<float> values(static_cast<std::size_t>(k));
                for (std::size_t q = 0; q < n; q++) {
                    index.point_record(data + q * d, record.data());
                    int cost = 0;
                    const int filled = index.nearest(record.data(), k, options, found.data(), values.data(), nullptr,
                                                     cost);
                    // The table has k columns whatever the tree holds, so k is not cut down to the
                    // object count as in nearest. With two objects and k = 3, a row ends in -1 and
                    // infinity; unfilled slots would otherwise show the previous row's results.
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
        "nearest_moving",
        [](TreeBinding& self, py::object box, py::object k, py::object velocity, const std::string& kernels,
           const std::string& search, py::object heap, bool drain, bool boxes) {
            const BoxOrder& order = self.order();
            std::vector<float> mbr(order.width());
            read_box(box, order, "box", mbr.data());
            std::vector<float> record = record_of_box(mbr.data(), order.d);
            // Velocities are read as a plain vector and not as a box, because a low edge may move
            // faster than its high edge when the window shrinks, which a box check would refuse.
            if (!velocity.is_none()) {
                FloatArray v = float_vector(velocity, order.width(), "velocity");
                // Puts the velocities into the library's order, as read_box did with the box. For
                // an interleaved tree with d = 2, the library's positions 0, 1, 2, 3 take the
                // caller's numbers 0, 2, 1, 3.
                for (std::size_t c = 0; c < order.width(); c++) record[order.width() + c] = v.data()[order.caller_index(c)];
            }
            return nearest_tuple(self, record, k_value(k), options_of(search, heap, kernels, drain), boxes);
        },
        "box"_a, "k"_a, "velocity"_a = py::none(), "kernels"_a = "window", "search"_a = "bf", "heap"_a = py::none(),
        "drain"_a = false, "boxes"_a = false,
        R"doc(k-nearest search for a moving query box with the kernels named.

box has 2d numbers in the tree's box order; velocity the 2d velocities of its edges
in the same order (0 when omitted); motion is linear from time 0. kernels is
"window" (the time at which an object starts or stops meeting the moving window; 1e20
for never), "point" (squared distance from the box's low corner) or "box" (squared
minimum distance between the boxes, at rest). search and heap as in knn. drain=True
also window-queries, after the k-nearest part, every pending subtree that meets the
box (bf and df only); those reads count as I/O, their objects are not returned.
Returns (ids, values, io) with the kernel values, smallest first; with boxes=True
(ids, values, boxes, io).)doc");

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
            // NumPy arrays also offer the integer protocol that PyIndex_Check looks for, so they
            // are excluded by hand; without that, an array of member boxes would be read as a
            // count. NumPy's integer scalars are no arrays and pass as counts.
            if (PyIndex_Check(members.ptr()) && !py::isinstance<py::array>(members)) {
                const int k = k_value(members, "members");
                // The call for a count takes a heap capacity but neither a search nor kernels, so
                // other choices are refused here instead of being dropped without a word.
                if (options.discipline != Discipline::best_first || options.kernels != KernelFamily::influence)
                    argument_error(
                        "members given as a count run the best-first search with the influence kernels");
                io = self.run([&](Index& index) {
                    return index.knn_influence(record.data(), k, options.heap_capacity, id, found);
                });
            } else {
                // Member boxes are brought into the library's order and checked like query boxes;
                // their number follows from the length of the result.
                std::vector<float> rows = read_boxes(members, self.order(), "members");
                const int m = static_cast<int>(rows.size() / self.order().width());
                io = self.run(
                    [&](Index& index) { return index.influence(record.data(), rows.data(), m, options, id, found); });
            }
            // id keeps its initial 0 when nothing qualifies, and 0 may be a real identifier, so
            // found decides whether it is shown.
            return py::make_tuple(found ? py::object(py::int_(id)) : py::object(py::none()), io);
        },
        "point"_a, "velocity"_a, "members"_a, "search"_a = "bf", "heap"_a = py::none(), "kernels"_a = "influence",
        R"doc(Influence search for a point (d numbers) moving with velocity (d numbers) from
time 0: the object that first becomes at least as close to the moving point as one of
the members (an m x 2d array of boxes in the tree's box order, typically
knn(..., boxes=True)'s). members may instead be a count k: then the k nearest objects
of the point are found first by a best-first search and the influence search runs on
them (search "bf" only), and io covers both. Needs a tree of at least 2 dimensions.
search and heap as in knn. Returns (id, io), id None when no object qualifies.)doc");


    tree.def(
        "stats",
        [](TreeBinding& self) {
            // The figures are copied out as a plain struct, and the dict is built after the call,
            // with the interpreter lock held. The figures per level become Python lists through
            // pybind11's conversions for standard containers.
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
