/*
 * Binds a tree's in-memory nodes to a block file and an optional cache, from creating or opening
 * the file to commit, rollback or close. Nodes come from a pool of spares, pass checks as their
 * bytes are read, and write themselves back through write_node_block when they are given back or
 * destroyed. That is why commit and close release the root first, then empty the cache, then
 * commit the file. A failed write-back is only recorded in failed_, and later calls turn it into
 * an exception through refuse. The window search at the end walks down from the root, loading
 * children as it needs them.
 */
#include "rtree/rtree.h"

#include <cstring>
#include <string>

#include "common/error.h"
#include "common/report_lines.h"
#include "containers/heap.h"
#include "rtree/window_query.h"

namespace quillon {

// A read-only tree gets no journal and 0 hold bytes, whatever the caller asked for; close and
// commit likewise skip their file commit when the file is read-only.
FileOptions RTree::file_options(const TreeOptions& options) {
    FileOptions f;
    f.read_only = options.read_only;
    f.wait = options.wait;
    f.journal = !options.read_only;
    f.sync = options.sync;
    f.hold_bytes = options.read_only ? 0 : options.hold_bytes;
    f.create_new = options.create_new;
    f.create_mode = options.create_mode;
    f.shown_name = options.shown_name;
    f.unseen_until_commit = options.unseen_until_commit;
    return f;
}

RTree::RTree(const char* file_name, int block_length, Cache* cache_arg, int dim, const TreeOptions& options)
    : file(new BlockFile(file_name, block_length, file_options(options))), cache_(cache_arg) {
    io_buffer.assign(file->get_block_length(), 0);
    create_empty(dim);
}

// Opening passes block length 0 and asks the file for its real length afterwards, so io_buffer can
// be sized only once the file is open.
RTree::RTree(const char* file_name, Cache* cache_arg, const TreeOptions& options)
    : file(new BlockFile(file_name, 0, file_options(options))), cache_(cache_arg) {
    // A block file's own minimum leaves no room for the tree header record: refuse before reading it.
    if (file->get_block_length() < BlockFile::kPrefixSize + TreeHeader::kRecordSize) {
        std::string msg = std::string("RTree: ") + file_name + " is not a valid tree file (block length " +
                          std::to_string(file->get_block_length()) + " cannot hold the tree header)\n";
        error(msg.c_str(), true, ErrorKind::corrupt_file);
    }
    io_buffer.assign(file->get_block_length(), 0);
    file->read_header(io_buffer.data());
    // Must run before validate_header, which checks the members filled here and not the bytes in
    // the buffer.
    read_tree_header(reinterpret_cast<const unsigned char*>(io_buffer.data()));
    validate_header();
}

RTree::~RTree() {
    if (closed) return;
    // The counts are compared, not tested against zero, so that a tree used by cleanup code during
    // an unwinding can still close normally. With a stored count of 0, one exception in flight (1
    // > 0) discards the tree; with a stored count of 1 it closes.
    if (failed_ || std::uncaught_exceptions() > uncaught_at_birth_) {
        discard();
        return;
    }
    try {
        close();
    } catch (const Error& e) {
        print_error(e);
    }
}

// The first recorded exception wins, so refuse reports the original cause and not a later
// consequence. A call with a null failure still marks the tree, and a later call may then supply
// the exception.
void RTree::mark_failed(std::exception_ptr failure) {
    failed_ = true;
    if (failure_ == nullptr) failure_ = failure;
}

void RTree::discard() {
    // Set before the root goes: a node's write-back returns at once on a failed tree, so half-made
    // changes reach neither the cache nor the file.
    failed_ = true;
    closed = true;
    root_node.reset();  // a failed tree's nodes write nothing back
    if (cache_ != nullptr) cache_->discard_owner(this);
    // What the failed operation changed is undone now; should that fail too, the
    // journal stays and the next opening undoes it.
    if (file != nullptr) {
        try {
            file->rollback();
        } catch (const Error&) {
        }
    }
    file.reset();
}

void RTree::refuse() const {
    if (failure_ != nullptr) std::rethrow_exception(failure_);
    std::string name = file != nullptr ? file->get_filename() : "tree file";
    throw Error(ErrorKind::inconsistent, "RTree: " + name + ": an earlier operation failed part way; the tree "
                                          "is closed to further operations\n");
}

void RTree::create_empty(int dim) {
    if (dim < 1) {
        std::string msg = "RTree: dimension " + std::to_string(dim) + " is not supported\n";
        error(msg.c_str(), true, ErrorKind::bad_argument);
    }
    // The node constructor below reads the dimension from the tree to size its entries, so it must
    // be set first.
    dimension = dim;
    int capacity = get_capacity();
    // In 2 dimensions an entry takes 8 * 2 + 4 = 20 bytes after a 5-byte header. A block of 105
    // bytes holds 5 entries and passes; one of 104 bytes holds 4 and is refused.
    if (!capacity_supported(capacity)) {
        std::string msg = "RTree: block length " + std::to_string(file->get_block_length()) + " and dimension " +
                          std::to_string(dim) + " give " + std::to_string(capacity) +
                          " entries per node; at least 5 are needed\n";
        error(msg.c_str(), true, ErrorKind::bad_argument);
    }
    data_count = 0;
    data_node_count = 0;
    internal_node_count = 0;
    // Placeholder until the new node has appended its block and the real number is known.
    root = 0;
    root_is_data_node = true;
    root_node.reset(new RTNode(this));
    data_node_count = 1;
    root_node->level = 0;
    root = root_node->block;
}

void RTree::validate_header() const {
    const char* what = header().problem(file->get_block_length(), file->get_block_count());
    if (what != nullptr) {
        std::string msg = std::string("RTree: ") + file->get_filename() + " is not a valid tree file (" + what + ")\n";
        error(msg.c_str(), true, ErrorKind::corrupt_file);
    }
}

void RTree::close() {
    if (closed) return;
    if (failed_) {
        discard();
        return;
    }
    try {
        const bool update = !file->is_read_only();
        if (update) write_header_block();
        // Retiring the root may still write dirty nodes into the cache, so it comes before the
        // flush, and the flush before the commit; in another order the commit would miss those
        // blocks.
        release_root();
        if (cache_ != nullptr) cache_->flush();
        if (update) file->commit();
    } catch (...) {
        mark_failed(std::current_exception());
        discard();
        throw;
    }
    closed = true;
    file.reset();
    report_line("This R-Tree contains %d internal, %d data nodes and %d data\n", internal_node_count,
                data_node_count, data_count);
}

void RTree::write_header_block() {
    // Clears what an earlier use left in the shared buffer, so the bytes past the header record
    // are zeros.
    std::memset(io_buffer.data(), 0, io_buffer.size());
    write_tree_header(reinterpret_cast<unsigned char*>(io_buffer.data()));
    file->write_header(io_buffer.data());
}

void RTree::commit() {
    if (file->is_read_only()) return;
    if (failed_) refuse();
    write_header_block();
    release_root();
    if (cache_ != nullptr) cache_->write_back(this);
    file->commit();
}

void RTree::rollback() {
    if (file == nullptr) refuse();  // released already
    if (file->is_read_only()) return;
    dropping_writes = true;
    release_root();
    dropping_writes = false;
    if (cache_ != nullptr) cache_->discard_owner(this);
    file->rollback();
    // The counts and the root number in memory still describe the abandoned changes, so they are
    // taken again from the restored file.
    file->read_header(io_buffer.data());
    read_tree_header(reinterpret_cast<const unsigned char*>(io_buffer.data()));
    validate_header();
    // The file holds the last committed tree again: a failure before is undone.
    failed_ = false;
    failure_ = nullptr;
}

void RTree::read_tree_header(const unsigned char* bytes) {
    const TreeHeader h = TreeHeader::decode(bytes);
    dimension = h.dimension;
    data_count = h.data_count;
    data_node_count = h.data_node_count;
    internal_node_count = h.internal_node_count;
    root_is_data_node = h.root_is_data_node;
    root = h.root;
}

void RTree::write_tree_header(unsigned char* bytes) const { header().encode(bytes); }

// Serves both writing and validation. A new header field must be added here and in
// read_tree_header, or it is lost between openings.
TreeHeader RTree::header() const {
    TreeHeader h;
    h.dimension = dimension;
    h.data_count = data_count;
    h.data_node_count = data_node_count;
    h.internal_node_count = internal_node_count;
    h.root_is_data_node = root_is_data_node;
    h.root = root;
    return h;
}

void RTree::load_root() {
    if (root_node != nullptr) return;
    root_node.reset(take_node(root));
    try {
        check_node_level(root, root_node->level, LevelExpectation::root());
    } catch (...) {
        root_node.reset();
        throw;
    }
}

int RTree::root_level() {
    const bool loaded = root_node != nullptr;
    load_root();
    const int level = root_node->level;
    if (!loaded) release_root();
    return level;
}

void RTree::release_root() {
    // Ownership leaves root_node before the node is retired, so the next load_root reads the root
    // again. With no root loaded this does nothing.
    give_back(root_node.release());
    if (failed_) refuse();  // a node's write-back failed as it went
}

void RTree::write_node_block(const char* buffer, int block) {
    if (dropping_writes) return;
    if (failed_) refuse();
    if (cache_ != nullptr) {
        cache_->write_block(buffer, block, this);
    } else {
        file->write_block(buffer, block);
    }
}

void RTree::write_unchanged_node_block(const char* buffer, int block) {
    if (dropping_writes) return;
    if (failed_) refuse();
    if (cache_ != nullptr) cache_->write_unchanged_block(buffer, block, this);
}

int RTree::append_node_block(const char* buffer) {
    if (failed_) refuse();
    // New blocks go straight to the file even when there is a cache; only rewrites pass through
    // the cache.
    return file->append_block(buffer);
}

int RTree::append_node_blocks(const char* buffers, int count) {
    if (failed_) refuse();
    return file->append_blocks(buffers, count);
}

void NodeReturn::operator()(RTNode* node) const { tree->give_back(node); }

namespace {
// Enough for a root-to-leaf path with its siblings in any tree that fits a file.
constexpr std::size_t kMaxSpareNodes = 64;
}  // namespace

RTNode* RTree::take_node(int block) {
    if (spare_nodes.empty()) return new RTNode(this, block);
    RTNode* node = spare_nodes.back().release();
    spare_nodes.pop_back();
    try {
        node->reload(block);
    } catch (...) {
        give_back(node);  // clean: it failed while being read
        throw;
    }
    return node;
}

RTNode* RTree::take_new_node() {
    if (spare_nodes.empty()) return new RTNode(this);
    RTNode* node = spare_nodes.back().release();
    spare_nodes.pop_back();
    try {
        node->renew();
    } catch (...) {
        give_back(node);
        throw;
    }
    return node;
}

// Retiring writes the node back and drops its children, so a spare is clean and ready for reload
// or renew. An Error in that write is not thrown from here but marks the tree failed, so callers
// that may hold changed nodes must look at failed_ afterwards. With 64 spares already kept, the
// node is deleted.
void RTree::give_back(RTNode* node) {
    if (node == nullptr) return;
    node->retire();
    if (spare_nodes.size() < kMaxSpareNodes) {
        spare_nodes.emplace_back(node);
    } else {
        delete node;
    }
}

// Nothing read is trusted: the count must fit the node, and a directory node's child
// numbers must name blocks of the file, so no later read asks for a block that is not there.
NodeView RTree::view_node(int block, const unsigned char* bytes, LevelExpectation expect) const {
    const NodeView view(bytes, dimension);
    const int level = view.level();
    const int count = view.count();
    // Checked before the child loop, which reads as many entries as the count claims. With
    // 1024-byte blocks in 2 dimensions the capacity is 1019 / 20 = 50; 51 entries would need 1025
    // bytes.
    if (count < 0 || count > get_capacity()) corrupt_count(block, count);
    // Only a data node may be empty (the root of an empty tree); a directory node
    // without entries has no cover, and an insertion could choose no subtree in it.
    if (count == 0 && level > 0) corrupt(block, "directory node without entries");
    if (level > 0) {
        const int blocks = file->get_block_count();
        for (int i = 0; i < count; i++) {
            const int child = view.child(i);
            if (child < 0 || child >= blocks) corrupt_child_number(block, i, child);
        }
    }
    check_node_level(block, level, expect);
    return view;
}

void RTree::check_node_level(int block, int level, LevelExpectation expect) const {
    switch (expect.rule) {
    case LevelExpectation::Rule::any:
        return;
    case LevelExpectation::Rule::root:
        // The header flag tells only whether the root is a data node, so with the flag false every
        // level above 0 passes.
        if ((level == 0) != root_is_data_node) corrupt_root_level();
        return;
    case LevelExpectation::Rule::exactly:
        if (level != expect.level) {
            std::string what = "node of level " + std::to_string(level) + " where level " +
                               std::to_string(expect.level) + " belongs";
            corrupt(block, what.c_str());
        }
        return;
    case LevelExpectation::Rule::below_parent:
        // Here expect.level is the parent's level, not the wanted one: below a parent of level 2
        // only level 1 passes.
        if (level != expect.level - 1) corrupt_child_level(block, level, expect.parent_block, expect.level);
        return;
    }
}

std::unique_ptr<RTNode> RTree::read_node(int block, int expected_level) {
    std::unique_ptr<RTNode> node(new RTNode(this, block));
    check_node_level(node->block, node->level, LevelExpectation::exactly(expected_level));
    return node;
}

PooledNode RTree::read_pooled_node(int block, int expected_level) {
    // Wrapped before the level check, so that a mismatch gives the node back to the pool as the
    // exception leaves. The deleter keeps a pointer to this tree, which must therefore outlive the
    // node.
    PooledNode node(take_node(block), NodeReturn{this});
    check_node_level(node->block, node->level, LevelExpectation::exactly(expected_level));
    return node;
}


// Throws in every case, so the checks that call it need no return after it. The fallback name
// serves a tree whose file is already released.
void RTree::corrupt(int block, const char* what) const {
    std::string name = file != nullptr ? file->get_filename() : "tree file";
    throw Error(ErrorKind::corrupt_file,
                "RTree: " + name + ": block " + std::to_string(block) + " is corrupt: " + what + "\n");
}

void RTree::corrupt_count(int block, int count) const {
    std::string what = "node claims " + std::to_string(count) + " entries, capacity is " + std::to_string(get_capacity());
    corrupt(block, what.c_str());
}

void RTree::corrupt_child_number(int block, int slot, int child) const {
    const int blocks = file->get_block_count();
    std::string what = "entry " + std::to_string(slot) + " points to block " + std::to_string(child) +
                       ", outside the file's " + std::to_string(blocks) + " blocks";
    corrupt(block, what.c_str());
}

void RTree::corrupt_child_level(int block, int level, int parent_block, int parent_level) const {
    std::string what = "node of level " + std::to_string(level) + " below a node of level " +
                       std::to_string(parent_level) + " (parent block " + std::to_string(parent_block) + ")";
    corrupt(block, what.c_str());
}

void RTree::corrupt_root_level() const { corrupt(root, "root level does not match the header's data-node flag"); }

void RTree::range_query(const float* query, LinList* result) {
    load_root();
    try {
        root_node->range_query(query, result);
    } catch (...) {
        root_node.reset();  // read only: nothing is changed, nothing to write
        throw;
    }
    release_root();
}


void RTNode::range_query(const float* query, LinList* result) {
    int n = entry_count;
    for (int i = 0; i < n; i++) {
        if (!box_meets_window(entries[i].mbr, query, dimension)) continue;
        if (level == 0) {
            result->insert(entries[i].to_list_item());
        } else {
            // child_at insists on a level exactly one lower, so the recursion ends at level 0 even
            // if child numbers form a loop. The child is released before the next entry is
            // examined, which keeps the walk to about one path of loaded nodes.
            child_at(i)->range_query(query, result);
            entries[i].release_child_node();
        }
    }
}

}  // namespace quillon
