// RTree: a stored R*-tree, its header, its lifecycle and its operations.
//
// The tree header record is laid out in tree_header.h.
//
// The tree owns its block file, its loaded root, its insertion state (with the list
// pending_inserts), the deletion's list orphaned_entries and the list-free window query's
// buffers; the cache is shared and not owned, and must outlive the tree. The header
// fields are public for reading; only the tree's own operations change them. Node reads
// and writes go through the cache when there is one, else to the file; appends and the
// header always go to the file. The header on disk is current after a commit, close()
// or destruction.
//
// Failures throw quillon::Error. When an operation that changes the tree fails part
// way, the tree is marked failed: it refuses every further operation, and closing or
// destroying it releases its memory and its cache slots without writing a node or the
// header (nothing half-changed reaches the file through this object). A tree
// destroyed while an exception unwinds the stack is released the same way.
// Not thread-safe.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "containers/lin_list.h"
#include "quillon/options.h"
#include "rtree/entry.h"
#include "rtree/insertion_state.h"
#include "rtree/node_view.h"
#include "rtree/rt_node.h"
#include "rtree/tree_header.h"
#include "storage/block_file.h"
#include "storage/cache.h"

namespace quillon {

class RTree;

// Hands a node back to its tree's spares instead of deleting it.
struct NodeReturn {
    RTree* tree = nullptr;
    void operator()(RTNode* node) const;
};
using PooledNode = std::unique_ptr<RTNode, NodeReturn>;

// How a tree uses its file. A tree opened for update holds the file's exclusive lock and
// changes it in transactions (a rollback journal beside the file); a read-only tree holds
// a shared lock and never writes, its header included.
struct TreeOptions {
    bool read_only = false;
    bool wait = false;  // wait for another process's lock instead of failing
    bool sync = true;   // false skips every fsync: faster, but a power loss may undo committed work
    // Bytes of the file's blocks a tree open for update keeps in memory between commits,
    // below the page cache (which alone counts I/O): a changed block is written once, at
    // commit. 0 writes every block as the cache lets it go.
    std::size_t hold_bytes = std::size_t{64} << 20;
    // For a file whose name was chosen to be new (a build's temporary file): refuse a name
    // that exists instead of opening it, and create the file with these permission bits
    // (-1: 0666 less the umask).
    bool create_new = false;
    int create_mode = -1;
    // The name messages give the tree's file when it is not the one it is made under (a
    // build's temporary file: the file it is to replace).
    std::string shown_name;
    // With create_new: no reader sees the file before its first commit, and it is removed
    // if the work fails (a build's temporary file), so that commit needs no journal.
    bool unseen_until_commit = false;
};

// Progress of a build from a data-set file: the records inserted so far, and whether
// the reading is over.
using BuildProgress = std::function<void(int records, bool finished)>;

class RTree final : public CacheOwner {
public:
    // New, empty tree (an existing file of that name is opened with its stored block length).
    RTree(const char* file_name, int block_length, Cache* cache, int dimension,
          const TreeOptions& options = TreeOptions());
    // Stored tree.
    RTree(const char* file_name, Cache* cache, const TreeOptions& options = TreeOptions());
    // Tree built from a text data-set file, one insertion per record. progress, when
    // given, hears of every record inserted and once of the end of the reading (also at
    // a malformed record, before the tree closes). A malformed record fails the build
    // with a message that ends by saying the tree keeps the records before it, or, with
    // a replaced_name, that the file of that name is left as it was.
    RTree(const char* data_file_name, const char* file_name, int block_length, Cache* cache, int dimension,
          const TreeOptions& options = TreeOptions(), const BuildProgress& progress = BuildProgress(),
          const char* replaced_name = nullptr);
    // close(), unless the tree failed or the stack is unwinding (then the running
    // transaction is rolled back); a failure of close() here is reported on standard
    // error, as a destructor cannot pass it on.
    ~RTree();
    RTree(const RTree&) = delete;
    RTree& operator=(const RTree&) = delete;

    // Writes the header, releases the root, flushes the cache, commits, closes the file
    // and prints the statistics line (a read-only tree writes nothing). Once only; a
    // failed tree is released without writing, its transaction rolled back.
    void close();

    // Transactions. A tree opened for update is always inside one, begun at opening and
    // after every commit or rollback. commit() writes the header and the tree's cached
    // changes and makes them durable (the cache keeps its blocks, so no I/O count moves);
    // rollback() forgets every change since and reads the header again, which also
    // makes a tree marked failed usable again. Neither does anything on a read-only tree.
    void commit();
    void rollback();
    bool is_read_only() const { return file->is_read_only(); }
    // After commit(), the tree's file was renamed to `name`.
    void file_renamed(const std::string& name) { file->renamed_to(name); }
    // Whether an operation failed part way; such a tree writes nothing any more.
    bool failed() const { return failed_; }
    // Marks the tree failed; the first failure passed is the one later operations rethrow.
    void mark_failed(std::exception_ptr failure = nullptr);

    BlockFile& owner_file() override { return *file; }

    // The cache in front of the file, or null.
    Cache* cache() const { return cache_; }
    // Node reads and writes go through `other` from now on (null: straight to the file).
    // What the old cache holds of this tree stays there: flush it first if that matters.
    void replace_cache(Cache* other) { cache_ = other; }
    // Adds n simulated page accesses to the I/O count (the best-first searches' overflow
    // charge); nothing without a cache.
    void add_page_faults(int n) {
        if (cache_ != nullptr) cache_->add_page_faults(n);
    }
    // The root node's level (reads the root, which then stays as loaded as it was).
    int root_level();

    void read_tree_header(const unsigned char* bytes);
    void write_tree_header(unsigned char* bytes) const;
    // The header fields as a record.
    TreeHeader header() const;
    void load_root();
    void release_root();

    // Node I/O routing: through the cache when there is one, else to the file.
    // A node block's bytes, read through the cache (a miss counts as I/O) without a copy
    // out of it: valid until the next node I/O of this tree or its cache.
    const char* read_node_bytes(int block) {
        if (failed_) refuse();
        if (cache_ != nullptr) return cache_->read_block_view(io_buffer.data(), block, this);
        return file->read_block_view(io_buffer.data(), block);
    }
    void write_node_block(const char* buffer, int block);
    // The write-back of a node whose bytes did not change: the cache's slots move as
    // for write_node_block, but nothing is written. Requires: buffer holds the block's bytes.
    void write_unchanged_node_block(const char* buffer, int block);
    int append_node_block(const char* buffer);
    // Appends count blocks laid out one after another; returns the number of the first.
    int append_node_blocks(const char* buffers, int count);
    // Reads a node by block number for the searches; expected_level < 0 skips the level check.
    std::unique_ptr<RTNode> read_node(int block, int expected_level = -1);
    // The same from the tree's spare nodes, for walks that read many nodes one at a time.
    PooledNode read_pooled_node(int block, int expected_level = -1);
    // A node block read without a node object (see node_view.h): reads block `block` as
    // read_pooled_node would (the same I/O) and refuses a damaged block with the same
    // checks in the same order, the level checked against `expect`. Valid until the next
    // node I/O of this tree or its cache.
    NodeView read_node_view(int block, LevelExpectation expect) {
        return view_node(block, reinterpret_cast<const unsigned char*>(read_node_bytes(block)), expect);
    }
    // A hint that the nodes in blocks[0, n) are read soon: on a mapped file the processor
    // is asked to fetch their bytes now, so that the reads of several nodes overlap
    // instead of waiting one after another. Reads nothing and counts nothing. Always
    // inlined: GCC drops a call to a function whose only effect is a prefetch.
    __attribute__((always_inline)) void prefetch_nodes(const int* blocks, int n) const {
        if (!file->is_mapped()) return;
        for (int j = 0; j < n; j++) prefetch_mapped(blocks[j]);
    }
    __attribute__((always_inline)) void prefetch_node(int block) const {
        if (file->is_mapped()) prefetch_mapped(block);
    }
    // The checks of every node read, on bytes already read: the count fits the node, a
    // directory node has entries and its child numbers name blocks of the file, then
    // the level meets `expect`.
    NodeView view_node(int block, const unsigned char* bytes, LevelExpectation expect) const;
    void check_node_level(int block, int level, LevelExpectation expect) const;
    // Node objects come from the tree's spares and go back to them, so that visiting a
    // node allocates nothing once a few spares exist. take_node reads block `block`,
    // take_new_node appends an empty block; give_back writes the node back if dirty
    // (see RTNode::retire) and keeps it. A node taken may also simply be deleted.
    RTNode* take_node(int block);
    RTNode* take_new_node();
    void give_back(RTNode* node);
    // Scratch buffer of one block, reused by every node read and write.
    char* block_buffer() { return io_buffer.data(); }
    int get_block_length() const { return file->get_block_length(); }
    int get_capacity() const { return node_capacity(file->get_block_length(), dimension); }
    [[noreturn]] void corrupt(int block, const char* what) const;
    [[noreturn]] void corrupt_count(int block, int count) const;
    // Slot `slot` of directory node `block` names a block outside the file.
    [[noreturn]] void corrupt_child_number(int block, int slot, int child) const;
    // Node `block` of level `level` hangs below node `parent_block` of level `parent_level`.
    [[noreturn]] void corrupt_child_level(int block, int level, int parent_block, int parent_level) const;
    [[noreturn]] void corrupt_root_level() const;

    // Insertion (takes the entry over), deletion, window query.
    void insert(std::unique_ptr<Entry> d);
    bool delete_entry(const Entry& e);
    bool find_entry(const Entry& e);
    void range_query(const float* query, LinList* result);
    // The window query without a list (defined in rtree/window_query.h): calls
    // visit(int id, const float* mbr) for every data entry range_query would find, in the
    // order of the walk (range_query's list holds the reverse), reading the same blocks
    // in the same order with the same checks. mbr is valid during the call only; visit
    // must not use the tree.
    template <class Visit>
    void visit_window(const float* window, Visit&& visit);
    // The same walk from the subtree whose top node is block `block`, expected at level
    // `level` (as a directory entry of level + 1 names it): the drain of the searches.
    template <class Visit>
    void visit_window_below(int block, int level, const float* window, Visit&& visit);
    // The same, appending the ids to `ids` and, when `mbrs` is given, their 2*d floats
    // to it, in walk order.
    void window_ids(const float* window, std::vector<int>& ids, std::vector<float>* mbrs = nullptr);
    // A visitor for visit_window that takes ids alone, a data node's at once:
    // take(const int* ids, int n), in the same order as visit(id, mbr) would see them.
    // The walk then notes a data node's ids rather than its slots and hands them over
    // without a call or a box per id.
    template <class Take>
    struct IdRuns {
        Take take;
    };

    // Packing: fills this empty tree bottom-up with n objects (mbrs: 2*d floats each, in
    // the stored layout; ids: their identifiers), laid out in STR or Hilbert order with
    // fill * (capacity - 2) entries per node, never fewer than a split leaves. The result
    // is an ordinary tree: every operation accepts it. Requires: the tree is new and empty.
    void pack(const float* mbrs, const int* ids, int n, PackMethod method, double fill = 1.0);

    int dimension = 0;
    int data_count = 0;
    int data_node_count = 0;
    int internal_node_count = 0;
    int root = 0;
    bool root_is_data_node = true;

private:
    // The steps of insertion, deletion and the window query run in the nodes.
    friend class RTNode;
    // The tests reach the loaded root and the insertion state through it.
    friend struct RTreeTestAccess;

    // Declared before the nodes: a node that goes asks for these.
    bool failed_ = false;
    std::exception_ptr failure_;
    const int uncaught_at_birth_ = std::uncaught_exceptions();
    std::unique_ptr<BlockFile> file;
    Cache* cache_ = nullptr;
    std::vector<char> io_buffer;

    std::unique_ptr<RTNode> root_node;
    InsertionState insertion;
    LinList orphaned_entries;

    void create_empty(int dimension);
    // Releases everything without writing: the root, this tree's cache slots, the file.
    void discard();
    // Throws the failure that marked the tree, or an Error saying it failed earlier.
    [[noreturn]] void refuse() const;
    void validate_header() const;
    void insert_entry(std::unique_ptr<Entry> d, bool new_data);
    // The insertion state's entry for a split-off node's parent, as a fresh Entry(dimension,
    // this) would be (its MBR unset).
    Entry& parent_entry();
    bool remove_entry(const Entry& e);
    void build_from_text(const char* data_file_name, const BuildProgress& progress, const char* replaced_name);
    void pack_levels(const float* mbrs, const int* ids, int n, PackMethod method, double fill);
    static FileOptions file_options(const TreeOptions& options);
    void write_header_block();

    __attribute__((always_inline)) void prefetch_mapped(int block) const {
        constexpr int kCacheLine = 64;
        const int length = file->get_block_length();
        const char* at = file->mapped_block_address(block);
        for (int line = 0; line < length; line += kCacheLine) __builtin_prefetch(at + line);
        // The meter's lookup of the block lies as far from the processor as the block.
        if (cache_ != nullptr) cache_->prefetch_lookup(block, this);
    }
    template <int D, class Visit>
    void walk_window(int block, int parent_block, int parent_level, const float* window, Visit& visit);
    template <int D, class Visit>
    void walk_window_loaded(RTNode& node, const float* window, Visit& visit);
    // visit_window's buffers, kept from query to query: per level, the children that
    // meet the window (a child's read may reuse its parent's bytes); one rectangle.
    std::vector<std::vector<int>> window_children;
    std::vector<float> window_mbr;

    // Spare node objects, handed out by take_node and take_new_node.
    std::vector<std::unique_ptr<RTNode>> spare_nodes;
    bool dropping_writes = false;  // while a rollback lets go of changed nodes
    bool closed = false;
};

}  // namespace quillon
