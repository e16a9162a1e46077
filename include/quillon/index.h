// Index: a stored R*-tree with its own page cache, the library's front door.
//
// An Index owns its tree and the cache in front of it (possibly of 0 blocks, so that
// every node read is counted; none at all only when Options::no_cache asks for it). Boxes are 2*d floats in the order
// low0, high0, low1, high1, ...; points are d floats. I/O is the cache's page-fault
// count: node reads that missed the cache, plus the best-first searches' heap overflow
// charges; io() is its total since opening or reset_io().
// Every input is checked before it is used: a box or point of the wrong size, a
// coordinate that is not finite, a low above its high is refused with a bad-argument
// Error and changes nothing. Failures are thrown as quillon::Error; nothing is printed
// unless Options::report asks for the index's own lines.
// Not thread-safe: one caller at a time (a binding that releases its interpreter lock
// must serialise calls itself). Reuses its query buffers, so repeated queries allocate
// only what the tree's own operations and the returned vectors do.
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillon/error.h"
#include "quillon/options.h"

namespace quillon {

class Cache;
class DistanceBrowser;
class Entry;
class FileReplacement;
class IndexBrowser;
class NearestSearch;
class RTree;

// A view of floats the caller owns: from an array, a vector, a braced list (valid for
// the call it is passed to) or a pointer and a count. Box and Point say which size the
// index checks it against: 2*d and d.
class Floats {
public:
    Floats(const float* data, std::size_t size) noexcept : data_(data), size_(size) {}
    template <std::size_t N>
    Floats(const float (&values)[N]) noexcept : data_(values), size_(N) {}
    Floats(const std::vector<float>& values) noexcept : data_(values.data()), size_(values.size()) {}
    // The list lives until the end of the call it is written in, as long as the view is used.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
    Floats(std::initializer_list<float> values) noexcept : data_(values.begin()), size_(values.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    const float* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    float operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    const float* data_;
    std::size_t size_;
};

// low0, high0, low1, high1, ...: 2*d floats.
class Box : public Floats {
public:
    using Floats::Floats;
};

// x0, x1, ...: d floats.
class Point : public Floats {
public:
    using Floats::Floats;
};

// One result of a nearest-neighbour search: the object and the value the search ranked
// it by (the squared minimum distance for the point kernels).
struct Neighbour {
    int id = 0;
    float distance = 0.0f;
};

// The result of an influence search.
struct Influence {
    bool found = false;  // false when no object qualifies
    int id = 0;
};

// The result of a spatial join: the pairs (an identifier of this index's object, then
// the other's), sorted, and the node reads that missed each index's cache.
struct Joined {
    std::vector<std::pair<int, int>> pairs;
    long long io_a = 0;
    long long io_b = 0;
};

struct IndexStats {
    int dimension = 0;
    int block_length = 0;
    int capacity = 0;  // entry slots per node
    int data_count = 0;
    int data_node_count = 0;
    int internal_node_count = 0;
    int root = 0;
    bool root_is_data_node = true;
    int height = 0;
    std::vector<long long> nodes_per_level;    // index = level, 0 = data nodes
    std::vector<long long> entries_per_level;  // index = level
    std::vector<double> fill_per_level;        // entries per node slot, 0 .. 1
    std::vector<std::string> problems;         // what check() reports
};

// What a walk of the whole tree found: its problems (structural faults first, then
// stored values no update writes), and the levels, objects and nodes it reached.
struct CheckReport {
    std::vector<std::string> problems;  // empty when the tree is sound
    int height = 0;                     // levels reached, the data nodes' included
    long long data_count = 0;           // objects reached
    long long data_nodes = 0;
    long long internal_nodes = 0;
    long long bad_values = 0;  // how many of the problems are stored values, not structure
    bool ok() const { return problems.empty(); }
    // No structural fault, at most stored values no update writes: changes are safe.
    bool structure_ok() const { return problems.size() == static_cast<std::size_t>(bad_values); }
};

// How check_report() reads the nodes.
enum class CheckReads {
    through_cache,  // as the queries do, counted in io()
    // Straight from the file: the cache, io() and the journal of an index open for
    // changes stay as they were, so that a check before changes costs them nothing.
    from_file,
};

// The totals of a spatial join whose pairs went to a visitor.
struct JoinTotals {
    long long pairs = 0;
    long long io_a = 0;
    long long io_b = 0;
};

// What a window visitor is called with: a borrowed callable (a lambda, a function).
class WindowVisitor {
public:
    template <typename F>
    WindowVisitor(F&& visit) noexcept
        : target_(const_cast<void*>(static_cast<const void*>(&visit))),
          call_([](void* target, int id, const float* box) {
              (*static_cast<typename std::remove_reference<F>::type*>(target))(id, box);
          }) {}
    void operator()(int id, const float* box) const { call_(target_, id, box); }

private:
    void* target_;
    void (*call_)(void*, int, const float*);
};

// What a join visitor is called with: a borrowed callable taking (id_a, id_b).
class PairVisitor {
public:
    template <typename F>
    PairVisitor(F&& visit) noexcept
        : target_(const_cast<void*>(static_cast<const void*>(&visit))),
          call_([](void* target, int id_a, int id_b) {
              (*static_cast<typename std::remove_reference<F>::type*>(target))(id_a, id_b);
          }) {}
    void operator()(int id_a, int id_b) const { call_(target_, id_a, id_b); }

private:
    void* target_;
    void (*call_)(void*, int, int);
};

class Index {
public:
    // A new tree file of the given dimension, committed empty at once; an existing file
    // of that name is refused. Uses block_length, cache_blocks, no_cache, sync,
    // memory_bytes and report.
    static std::unique_ptr<Index> create(const std::string& path, int dimension, const Options& options = Options());
    // A new tree that takes the place of path only when publish() says so: until then it
    // lives under a temporary name beside the file path reaches (path() gives it), with
    // the mode of the file it replaces, while the index holds path's lock when path
    // exists; closed or dropped unpublished, it is removed and path stays as it was.
    // It is not committed empty first (its file is dropped whole instead), so before its
    // first commit it has nothing to roll back to and rollback() is refused.
    // Uses what create() uses, and wait for path's lock.
    static std::unique_ptr<Index> create_replacing(const std::string& path, int dimension,
                                                   const Options& options = Options());
    // A stored tree. A read-only tree holds the file's shared lock and never writes;
    // otherwise the index holds the exclusive lock and changes the tree in transactions.
    // Uses cache_blocks, no_cache, read_only, wait, sync, memory_bytes and report.
    static std::unique_ptr<Index> open(const std::string& path, const Options& options = Options());

    // Closes (see close()); a failure to close is printed on standard error, as a
    // destructor cannot pass it on. An index destroyed while an exception unwinds is
    // dropped as a failed operation leaves it: its uncommitted changes are rolled back
    // and nothing is printed.
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // Queries from several threads: an index is one thread's at a time, but a read-only
    // tree takes any number of readers, one a thread, each with its own search state and
    // cache (so its own I/O count) and no lock shared with the others. reader() opens one
    // on this index's file, read-only, with its cache size and report sink.
    std::unique_ptr<Index> reader() const;

    // Commits (see commit()) and closes the file. Idempotent; every other operation on a
    // closed index throws.
    void close();
    // A writable index is always inside a transaction, begun at opening and after every
    // commit or rollback. commit() makes every change so far durable; rollback() forgets
    // every change since the last commit (and makes a tree that failed part way usable
    // again). Both do nothing on a read-only index.
    void commit();
    void rollback();
    // A tree of create_replacing(): commits it and renames it over its path, which from
    // then on is its path(); true when done. With replace false an existing file of
    // that name is kept instead, atomically against any other creator: false then,
    // nothing renamed, and the tree stays under its temporary name.
    bool publish(bool replace);
    // Closes without writing or printing anything: every change since the last commit
    // is rolled back. For leaving a tree that must not be touched (one found damaged).
    // An index destroyed while an exception unwinds is discarded so.
    void discard();
    bool is_open() const { return tree_ != nullptr; }
    // Changes with every change of the stored objects (insertion, deletion, packing,
    // rollback) and at closing, so that a browser knows its tree moved.
    long long version() const { return version_; }

    const std::string& path() const { return path_; }
    bool readonly() const { return readonly_; }
    int dimension() const;
    int block_length() const;
    int data_count() const;
    // The header's node counts, read without a walk.
    int data_node_count() const;
    int internal_node_count() const;
    // The number of levels, the data nodes' included: the root's level + 1 (reads the
    // root when it is not loaded).
    int height();

    // 0 for an index without a cache (Options::no_cache).
    int cache_blocks() const;
    // Changed blocks leaving the cache are written back first. An index without a
    // cache gets one.
    void set_cache_blocks(int blocks);
    // From now on this index reads through other's page cache instead of its own, so
    // that what one reads the other finds cached. Both must be read-only and have one
    // block length (a bad-argument Error otherwise). io() is then the shared cache's
    // count; the cache lives as long as either index.
    void share_cache(Index& other);
    // The I/O meter.
    long long io() const { return page_faults(); }
    long long page_faults() const;
    void reset_io();

    // Updates. insert() stores the object; erase() removes the first stored object with
    // this id whose coordinates agree within 1e-8 and says whether there was one.
    void insert(int id, Box box);
    bool erase(int id, Box box);
    // Fills a new, empty tree bottom-up with the objects (boxes: 2*d floats per id) in
    // STR or Hilbert order, fill (0 < fill <= 1) of a node's resting capacity per node:
    // the file the program's packed build writes for the same objects. Every box is
    // checked first, so a bad one or a tree that is not empty changes nothing.
    void pack(const std::vector<int>& ids, Floats boxes, PackMethod method, double fill = 1.0);
    // Inserts every record of a data-set file (id, then low and high per dimension);
    // returns the number inserted. A malformed record (or one whose box cannot be
    // stored) stops it with a corrupt-file Error; the records before it stay.
    long long insert_file(const std::string& data_path);
    // pack() of every record of a data-set file; returns the number of records. A
    // malformed record fails as in insert_file(), with nothing packed.
    long long pack_file(const std::string& data_path, PackMethod method, double fill = 1.0);

    // Window queries: every object whose box meets the window (closed intervals).
    // The vector form returns their ids ascending; the visitor form calls
    // visit(id, box) for each, in the tree's order, and keeps nothing.
    std::vector<int> window(Box window);
    void window(Box window, WindowVisitor visit);
    // How many objects meet the window: the same walk and reads, with nothing handed out.
    long long window_count(Box window);

    // The k objects nearest to a point, nearest first, by the discipline asked for
    // (the kernels are the point kernels whatever options.kernels says). Fewer when
    // the tree holds fewer.
    std::vector<Neighbour> nearest(Point point, int k, const SearchOptions& options = SearchOptions());
    // The k objects that rank first against a moving box (a box and the velocities of
    // its edges, 2*d floats each, 0 for a box at rest), by options.kernels: `window`
    // ranks by when each object's relation to the moving window changes, `point` by the
    // squared minimum distance from the box's low corner, `box` by the squared minimum
    // distance between the boxes (velocities unread). With options.drain the
    // subtrees beyond the k-th value are window-queried with the box afterwards.
    std::vector<Neighbour> nearest(Box box, Box velocity, int k, const SearchOptions& options);
    // Every object one at a time, nearest to the point first, read as it is asked for.
    IndexBrowser browse(Point point);
    // Influence search: the object that first becomes as close to the moving point
    // (position and velocity, d floats each) as one of the members (boxes of 2*d
    // floats each), by options.discipline with the influence kernels.
    Influence influence(Point position, Point velocity, Floats members,
                        const SearchOptions& options = SearchOptions());

    // The cover of every stored object (2*d floats, low0, high0, ...); empty for an
    // empty tree. Reads the root node (one I/O without a cache).
    std::vector<float> bounds();

    // Spatial join with other, an index of the same dimension (a bad-argument Error
    // otherwise): every pair of objects whose boxes meet, touching included, or with
    // within > 0 lie within that distance of each other (the minimum distance, not
    // squared), by one synchronized traversal of both trees. other may be this index: a
    // self-join, each unordered pair of distinct objects once, the lower id first, every
    // read counted in io_a.
    Joined join(Index& other, double within = 0.0);
    // The same join, handing each pair to visit(id_a, id_b) in traversal order and
    // keeping nothing.
    JoinTotals join(Index& other, double within, PairVisitor visit);

    IndexStats stats();
    // The invariant checker's problems; empty when the tree is sound.
    std::vector<std::string> check();
    // The same walk, with the height and the counts it reached.
    CheckReport check_report(CheckReads reads = CheckReads::through_cache);

    // The same operations on raw floats, for bindings that hold their arrays already.
    // Each requires the sizes stated; nothing is checked but the boxes' values.

    // Why the box of 2*d floats cannot be stored (a coordinate that is not finite, a
    // low above its high); empty when it can.
    std::string box_problem(const float* mbr) const;
    void insert(int id, const float* mbr);
    bool erase(int id, const float* mbr);
    void pack(const int* ids, const float* mbrs, long long n, PackMethod method, double fill);
    // Appends the identifiers found to ids (ascending); returns the I/O.
    int range(const float* window, std::vector<int>& ids);
    // bounds() into mbr (2*d floats); false for an empty tree.
    bool bounds(float* mbr);
    // k-nearest search for a query record of 4*d floats (a box, then the velocities
    // of its edges). Fills ids and values (the data kernel's value for each result,
    // smallest first) and, when boxes is not null, 2*d floats per result; returns the
    // number of results and sets io. Requires: ids and values hold k items, boxes (if
    // given) 2*d*k floats.
    int nearest(const float* query, int k, const SearchOptions& options, int* ids, float* values, float* boxes,
                int& io);
    // The point kernels' query record for a point of d floats, into record (4*d floats).
    void point_record(const float* point, float* record) const;
    // Influence search for a query record against m member boxes; returns the I/O.
    int influence(const float* query, const float* members, int m, const SearchOptions& options, int& id,
                  bool& found);
    // Best-first k-nearest search with the point kernels, then the best-first influence
    // search on its result (heap_capacity 0: the default).
    int knn_influence(const float* query, int k, int heap_capacity, int& id, bool& found);
    // join() into two id vectors (appended pair by pair, in traversal order); returns
    // the number of pairs and sets each index's I/O.
    long long join(Index& other, double within, std::vector<int>& ids_a, std::vector<int>& ids_b, long long& io_a,
                   long long& io_b);

private:
    // A browser walks the tree itself.
    friend class IndexBrowser;

    Index(std::string path, bool readonly, std::FILE* report);
    // file_mode: the new file's permission bits; kPlainFile for create()'s file, committed
    // empty at once, kUsualMode for 0666 less the umask.
    static constexpr int kPlainFile = -2;
    static constexpr int kUsualMode = -1;
    // shown_name: the name the file's messages give it, when not path (a replacing build's).
    static std::unique_ptr<Index> create_reporting(const std::string& path, int dimension, const Options& options,
                                                   int file_mode = kPlainFile, const std::string& shown_name = "");
    static std::unique_ptr<Index> open_reporting(const std::string& path, const Options& options);
    // The cache's count of misses; 0 without a cache.
    long long faults() const;
    RTree& tree() const;
    NearestSearch& search();
    void require_writable() const;
    void require_size(const Floats& values, std::size_t size, const char* what) const;
    void require_point(const Point& point) const;
    Entry* result_slots(int k);
    int heap_for(const SearchOptions& options) const;
    std::vector<Neighbour> nearest_record(const float* record, int k, const SearchOptions& options);
    // Reads the records of a data-set file and hands each to take(id, mbr); a malformed
    // one throws, saying how many went in before it unless packing (then none did).
    template <typename Take>
    long long read_records(const std::string& data_path, bool packing, Take take);

    std::string path_;
    std::string target_path_;  // create_replacing(): the name publish() gives the tree
    std::unique_ptr<FileReplacement> replacement_;
    bool readonly_ = false;
    bool sync_ = true;
    bool uncommitted_ = false;  // a replacing tree before its first commit
    std::FILE* report_ = nullptr;
    bool no_cache_ = false;
    long long version_ = 0;
    int uncaught_at_birth_ = 0;
    std::shared_ptr<Cache> cache_;  // null without a cache; shared after share_cache()
    std::unique_ptr<RTree> tree_;
    std::unique_ptr<NearestSearch> search_;  // made on first use; goes before the tree
    std::unique_ptr<Entry> erase_probe_;
    std::unique_ptr<Entry[]> slots_;
    int slot_count_ = 0;
    std::vector<float> members_storage_;
    std::unique_ptr<Entry[]> members_;
    int member_count_ = 0;
    std::vector<float> record_;
    std::vector<int> result_ids_;
    std::vector<float> result_values_;
};

// IndexBrowser: the objects of an Index one at a time, nearest to a point first, read
// lazily: the caller stops when it likes. For every k its first k objects and their
// order are those of the best-first k-nearest search, at no more node reads.
//
// Distances are the point kernel's: squared minimum distances from the point to the
// boxes, as the index's nearest() gives them. A browser is valid while its index neither
// changes nor closes; next() after an insertion, deletion, packing, rollback or closing
// throws a bad-argument Error instead of reading a tree that moved. Its reads go through
// the index's cache and count in the index's I/O; io() is their total.
// The index must outlive the browser. Not thread-safe: the same caller as the index.
class IndexBrowser {
public:
    // Requires: point holds d floats. Reads nothing until the first next().
    IndexBrowser(Index& index, const float* point);
    ~IndexBrowser();
    IndexBrowser(const IndexBrowser&) = delete;
    IndexBrowser& operator=(const IndexBrowser&) = delete;

    // The next object and its squared distance; false when every object has come out.
    bool next(int& id, float& distance);
    // Starts over from another point (d floats, checked as browse() checks them), reusing
    // the browser's buffers, on the index as it is now; io() starts again from 0.
    void restart(Point point);
    long long io() const { return io_; }

private:
    Index& index_;
    long long version_;
    std::unique_ptr<DistanceBrowser> browser_;
    long long io_ = 0;
    bool done_ = false;
};

// A text file of records read into memory: per record an integer identifier, then
// values_per_record numbers (a data set's box: low and high per dimension), in file
// order. The fields and the records are separated by any white space, as insert_file()
// reads them; a field must be one number whole.
struct TextRecords {
    int values_per_record = 0;
    std::vector<int> ids;
    std::vector<float> values;  // values_per_record a record
    long long count() const { return static_cast<long long>(ids.size()); }
    const float* at(long long i) const { return values.data() + static_cast<std::size_t>(i) * values_per_record; }
};

// The first `limit` records of the file at path (every record when limit <= 0). A file
// that cannot be opened is an io-failure Error, a malformed record a corrupt-file Error
// naming the file and the record; values_per_record below 1 is a bad argument.
TextRecords read_text_records(const std::string& path, int values_per_record, long long limit = 0);

}  // namespace quillon
