// Index: a stored tree with its own page cache behind one small interface, for
// programs and bindings that want the index without its parts.
//
// An Index owns its RTree and the Cache in front of it (always present, possibly of
// 0 blocks, so that every node read is counted). MBRs are 2*d floats in the order
// low0, high0, low1, high1, ...; a query record of the nearest-neighbour searches is
// 4*d floats, an MBR followed by the velocities of its edges. I/O is the cache's
// page-fault count: node reads that missed the cache, plus the best-first searches'
// heap overflow charges; page_faults() is its total since opening or reset_io().
// Failures are thrown as quillon::Error; a wrong argument leaves the tree untouched.
// Not thread-safe: one caller at a time (a binding that releases its interpreter
// lock must serialise calls itself). Reuses its query buffers, so repeated queries
// allocate only what the tree's own operations do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "geometry/kernels.h"
#include "rtree/pack_order.h"
#include "rtree/tree_check.h"

namespace quillon {

class Cache;
class Entry;
class IndexBrowser;
class RTree;

// The three ways a nearest-neighbour search walks the tree.
enum class Discipline { best_first, depth_first, memory_bounded };
// The kernel pairs a search can be given, by name.
enum class KernelFamily { point, window, influence, box };

// "bf", "df", "hb"; "point", "window", "influence", "box". Throw a bad-argument Error otherwise.
Discipline discipline_named(const std::string& name);
KernelFamily kernels_named(const std::string& name);
// "str", "hilbert". Throws a bad-argument Error otherwise.
PackMethod pack_method_named(const std::string& name);

struct SearchOptions {
    Discipline discipline = Discipline::best_first;
    KernelFamily kernels = KernelFamily::point;
    // Heap capacity in entries; 0 takes the default of the discipline (1000 for
    // best-first, whose overflow is charged as pages of 30 entries; 10000 otherwise).
    int heap_capacity = 0;
    // After the k-nearest part, window-query the subtrees beyond the k-th value
    // (best-first and depth-first only); the window is the query record's MBR.
    bool drain = false;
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
};

class Index {
public:
    // A new tree file, committed empty at once; an existing file of that name is refused.
    // sync false skips every fsync (faster; a power loss may undo committed work).
    static std::unique_ptr<Index> create(const std::string& path, int dimension, int block_length,
                                         int cache_blocks, bool sync = true);
    // A stored tree. A read-only tree holds the file's shared lock and never writes;
    // otherwise the index holds the exclusive lock and changes the tree in transactions.
    // wait: wait for another process's lock instead of failing.
    static std::unique_ptr<Index> open(const std::string& path, int cache_blocks, bool readonly,
                                       bool wait = false, bool sync = true);

    // Closes (see close()); a failure to close is printed on standard error, as a
    // destructor cannot pass it on.
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // Commits (see commit()) and closes the file. Idempotent; every other operation on a
    // closed index throws.
    void close();
    // A writable index is always inside a transaction, begun at opening and after every
    // commit or rollback. commit() makes every change so far durable; rollback() forgets
    // every change since the last commit (and makes a tree that failed part way usable
    // again). Both do nothing on a read-only index.
    void commit();
    void rollback();
    bool is_open() const { return tree_ != nullptr; }
    // Changes with every change of the stored objects (insertion, deletion, packing,
    // rollback) and at closing, so that a browser knows its tree moved.
    long long version() const { return version_; }

    const std::string& path() const { return path_; }
    bool readonly() const { return readonly_; }
    int dimension() const;
    int block_length() const;
    int data_count() const;

    int cache_blocks() const;
    // Changed blocks leaving the cache are written back first.
    void set_cache_blocks(int blocks);
    long long page_faults() const;
    void reset_io();

    // Why the MBR of 2*d floats cannot be stored (a coordinate that is not finite, a
    // low above its high); empty when it can.
    std::string box_problem(const float* mbr) const;
    // Requires: mbr holds 2*d floats. Throws when box_problem() names one.
    void insert(int id, const float* mbr);
    // Removes the first stored object with this id whose coordinates agree within 1e-8;
    // false when there is none.
    bool erase(int id, const float* mbr);
    // Inserts every record of a data-set file (id, then low and high per dimension);
    // returns the number inserted. A malformed record (or one whose box cannot be
    // stored) stops it with a corrupt-file Error; the records before it stay.
    long long insert_file(const std::string& data_path);
    // Fills a new, empty tree bottom-up with n objects (mbrs: 2*d floats each) in STR or
    // Hilbert order, fill (0 < fill <= 1) of a node's resting capacity per node: the file
    // the program's packed build writes for the same objects. Every box is checked first,
    // so a bad one or a tree that is not empty changes nothing.
    void pack(const int* ids, const float* mbrs, long long n, PackMethod method, double fill);
    // pack() of every record of a data-set file; returns the number of records. A
    // malformed record fails as in insert_file(), with nothing packed.
    long long pack_file(const std::string& data_path, PackMethod method, double fill);

    // Window query: appends the identifiers found to ids (ascending); returns the I/O.
    // Requires: window holds 2*d floats.
    int range(const float* window, std::vector<int>& ids);

    // k-nearest search for a query record of 4*d floats. Fills ids and values (the data
    // kernel's value for each result, smallest first; squared distances for the point
    // kernels) and, when boxes is not null, 2*d floats per result; returns the number of
    // results (fewer than k when the tree holds fewer objects) and sets io.
    // Requires: ids and values hold k items, boxes (if given) 2*d*k floats.
    int nearest(const float* query, int k, const SearchOptions& options, int* ids, float* values, float* boxes,
                int& io);
    // The point kernels' query record for a point of d floats, into record (4*d floats).
    void point_record(const float* point, float* record) const;

    // Influence search: the object that scores lowest against the members (m MBRs of
    // 2*d floats). found is false when no object qualifies. Returns the I/O.
    int influence(const float* query, const float* members, int m, const SearchOptions& options, int& id,
                  bool& found);
    // Best-first k-nearest search with the point kernels, then the best-first influence
    // search on its result (heap_capacity 0: the default).
    int knn_influence(const float* query, int k, int heap_capacity, int& id, bool& found);

    // The cover of every stored object (2*d floats) into mbr; false for an empty tree.
    // Reads the root node (one I/O without a cache).
    bool bounds(float* mbr);

    IndexStats stats();
    // The invariant checker's problems; empty when the tree is sound.
    std::vector<std::string> check();

private:
    // A browser walks the tree itself.
    friend class IndexBrowser;

    Index(std::string path, bool readonly);
    RTree& tree() const;
    void require_writable() const;
    Entry* result_slots(int k);
    int heap_for(const SearchOptions& options) const;
    // Reads the records of a data-set file and hands each to take(id, mbr); a malformed
    // one throws, saying how many went in before it unless packing (then none did).
    template <typename Take>
    long long read_records(const std::string& data_path, bool packing, Take take);

    std::string path_;
    bool readonly_ = false;
    long long version_ = 0;
    std::unique_ptr<Cache> cache_;
    std::unique_ptr<RTree> tree_;
    std::vector<int> found_;
    std::unique_ptr<Entry[]> slots_;
    int slot_count_ = 0;
    std::vector<float> members_storage_;
    std::unique_ptr<Entry[]> members_;
    int member_count_ = 0;
    std::vector<float> buffer_;
};

}  // namespace quillon
