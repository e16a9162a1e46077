#include "rtree/rt_node.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "quillon/error.h"
#include "rtree/rtree.h"
#include "storage/block_file.h"
#include "storage/coding.h"

namespace quillon {

void EntryArray::allocate(int capacity, int dimension, RTree* tree) {
    slots.reset(new Entry[capacity]);
    size_t per = 2 * static_cast<size_t>(dimension);
    pool.reset(new float[per * capacity]);
    for (int i = 0; i < capacity; i++) slots[i].init_with_storage(dimension, tree, pool.get() + per * i);
}

void RTNode::setup(RTree* owner) {
    tree = owner;
    dimension = owner->dimension;
    capacity = node_capacity(owner->get_block_length(), dimension);
    entries.allocate(capacity, dimension, owner);
    stored.reset(new unsigned char[static_cast<size_t>(owner->get_block_length())]);
    entry_bytes.reset(new unsigned char[static_cast<size_t>(Entry::size_for(dimension))]);
}

RTNode::RTNode(RTree* owner) {
    setup(owner);
    append_empty_block();
}

RTNode::RTNode(RTree* owner, int block_number) {
    setup(owner);
    read_block_in(block_number);
}

void RTNode::append_empty_block() {
    entry_count = 0;
    mark_changed();
    std::memset(stored.get(), 0, tree->get_block_length());
    block = tree->append_node_block(reinterpret_cast<const char*>(stored.get()));
}

void RTNode::read_block_in(int block_number) {
    dirty_ = false;
    patch_slot_ = kNoEntry;
    stored_exact_ = false;
    block = block_number;
    std::memcpy(stored.get(), tree->read_node_bytes(block), tree->get_block_length());
    read_from_buffer(stored.get());
}

void RTNode::reload(int block_number) {
    uncaught_at_birth_ = std::uncaught_exceptions();
    level = 0;
    read_block_in(block_number);
}

void RTNode::renew() {
    uncaught_at_birth_ = std::uncaught_exceptions();
    level = 0;
    append_empty_block();
}

RTNode::~RTNode() { write_back(); }

void RTNode::write_back() {
    if (!dirty_ || tree->failed()) return;
    if (std::uncaught_exceptions() > uncaught_at_birth_) {
        tree->mark_failed();
        return;
    }
    try {
        if (write_back_patch()) {
            patch_slot_ = kNoEntry;
            return;
        }
        // Most nodes an insertion passes through come out as they went in (the cover
        // of the child it descended into did not grow): their block is not rewritten.
        const size_t length = static_cast<size_t>(tree->get_block_length());
        unsigned char* buffer = reinterpret_cast<unsigned char*>(tree->block_buffer());
        write_to_buffer(buffer);
        if (std::memcmp(buffer, stored.get(), length) == 0) {
            tree->write_unchanged_node_block(reinterpret_cast<const char*>(stored.get()), block);
        } else {
            tree->write_node_block(reinterpret_cast<const char*>(buffer), block);
            std::memcpy(stored.get(), buffer, length);
        }
        patch_slot_ = kNoEntry;
        stored_exact_ = true;
    } catch (const Error&) {
        tree->mark_failed(std::current_exception());
    }
}

namespace {
// Against a block of zeros: the library's comparison runs many bytes a step.
bool all_zero(const unsigned char* p, size_t n) {
    static const unsigned char kZeros[kMaxBlockLength] = {};
    return n == 0 || std::memcmp(p, kZeros, n) == 0;
}

// Encodes e into out; whether `at` already holds those bytes. D > 0 fixes the
// dimension at compile time, so the comparison is a few fixed-size loads.
template <int D>
bool encode_entry_same(unsigned char* out, const unsigned char* at, const Entry& e, int d) {
    const int dd = D > 0 ? D : d;
    put_f32s(out, e.mbr, 2 * dd);
    put_i32(out + 8 * dd, e.child);
    return std::memcmp(at, out, static_cast<size_t>(8 * dd + 4)) == 0;
}
}  // namespace

// The bytes held of the block are what encoding the node gave before this change (the
// same level, the count at most one less with patch_slot_ the entry entered, every
// other entry as it was, zeros past the entries), so encoding the one entry and the
// count into them gives what encoding the whole node would.
bool RTNode::write_back_patch() {
    const int s = patch_slot_;
    if (s == kWholeNode || stored[kLevelOffset] != level) return false;
    const int stored_count = get_i32(stored.get() + kCountOffset);
    const bool fits = s == kNoEntry ? stored_count == entry_count
                                    : s < entry_count && (stored_count == entry_count ||
                                                          (stored_count + 1 == entry_count && s == stored_count));
    if (!fits) return false;
    const size_t size = static_cast<size_t>(Entry::size_for(dimension));
    if (!stored_exact_) {
        const size_t used = kHeaderSize + size * static_cast<size_t>(stored_count);
        if (!all_zero(stored.get() + used, static_cast<size_t>(tree->get_block_length()) - used)) return false;
        stored_exact_ = true;
    }
    bool same = stored_count == entry_count;
    unsigned char* at = stored.get() + kHeaderSize + size * static_cast<size_t>(s < 0 ? 0 : s);
    if (s >= 0) {
        const bool same_entry = dimension == 2 ? encode_entry_same<2>(entry_bytes.get(), at, entries[s], dimension)
                                               : encode_entry_same<0>(entry_bytes.get(), at, entries[s], dimension);
        same = same && same_entry;
    }
    if (same) {
        tree->write_unchanged_node_block(reinterpret_cast<const char*>(stored.get()), block);
        return true;
    }
    // entry_bytes keeps what the block held, to be put back should the write fail.
    std::swap_ranges(at, at + size, entry_bytes.get());
    put_i32(stored.get() + kCountOffset, entry_count);
    try {
        tree->write_node_block(reinterpret_cast<const char*>(stored.get()), block);
    } catch (...) {
        std::swap_ranges(at, at + size, entry_bytes.get());
        put_i32(stored.get() + kCountOffset, stored_count);
        throw;
    }
    return true;
}

// The entries' destruction would delete their loaded children in reverse slot order.
// The slots are left as a fresh node's: no level carried over from what the object
// held (an entry's level travels with it into reinsertion).
void RTNode::retire() {
    write_back();
    dirty_ = false;
    for (int i = capacity - 1; i >= 0; i--) {
        Entry& e = entries[i];
        if (e.child_node != nullptr) {
            delete e.child_node;
            e.child_node = nullptr;
        }
        e.level = 0;
        e.child = 0;
    }
}

namespace {
// The slots into the stored entries; D > 0 fixes the dimension at compile time, so each
// field is one fixed-size copy on a little-endian host.
template <int D>
void encode_entries(unsigned char* slots, const EntryArray& entries, int n, int d) {
    const int dd = D > 0 ? D : d;
    const int size = 8 * dd + 4;
    for (int i = 0; i < n; i++) {
        const Entry& e = entries[i];
        put_f32s(slots + i * size, e.mbr, 2 * dd);
        put_i32(slots + i * size + 8 * dd, e.child);
    }
}
}  // namespace

namespace {
template <int D>
void decode_entries(const NodeView& view, EntryArray& entries) {
    for (int i = 0; i < view.count(); i++) view.get<D>(i, entries[i]);
}
}  // namespace

// The level is the reader's to check (read_node, child_at, load_root).
void RTNode::read_from_buffer(const unsigned char* bytes) {
    const NodeView view = tree->view_node(block, bytes, LevelExpectation::any());
    level = static_cast<unsigned char>(view.level());
    entry_count = view.count();
    if (dimension == 2) {
        decode_entries<2>(view, entries);
    } else {
        decode_entries<0>(view, entries);
    }
}

void RTNode::write_to_buffer(unsigned char* bytes) const {
    std::memset(bytes, 0, tree->get_block_length());
    bytes[kLevelOffset] = level;
    put_i32(bytes + kCountOffset, entry_count);
    if (dimension == 2) {
        encode_entries<2>(bytes + kHeaderSize, entries, entry_count, dimension);
    } else {
        encode_entries<0>(bytes + kHeaderSize, entries, entry_count, dimension);
    }
}

namespace {
// The cover of the first n entries, kept in locals; D > 0 fixes the dimension at
// compile time (2-d trees), with the same comparisons in the same order.
template <int D>
void cover_of(const EntryArray& entries, int n, int d, float* out) {
    const int dd = D > 0 ? D : d;
    float cover[2 * (D > 0 ? D : 1)];
    float* c = D > 0 ? cover : out;
    std::memcpy(c, entries[0].mbr, sizeof(float) * 2 * dd);
    for (int j = 1; j < n; j++) {
        const float* m = entries[j].mbr;
        for (int i = 0; i < dd; i++) {
            if (m[2 * i] < c[2 * i]) c[2 * i] = m[2 * i];
            if (m[2 * i + 1] > c[2 * i + 1]) c[2 * i + 1] = m[2 * i + 1];
        }
    }
    if (D > 0) std::memcpy(out, c, sizeof(float) * 2 * dd);
}
}  // namespace

void RTNode::get_mbr(float* out) const {
    if (dimension == 2) {
        cover_of<2>(entries, entry_count, dimension, out);
    } else {
        cover_of<0>(entries, entry_count, dimension, out);
    }
}

std::unique_ptr<float[]> RTNode::get_mbr() const {
    std::unique_ptr<float[]> out(new float[2 * static_cast<size_t>(dimension)]);
    get_mbr(out.get());
    return out;
}

void RTNode::print() const {
    std::printf("level %d  Block: %d\n", level, block);
    for (int j = 0; j < entry_count; j++) {
        double v[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4 && i < 2 * dimension; i++) v[i] = entries[j].mbr[i];
        std::printf("(%4.1lf, %4.1lf, %4.1lf, %4.1lf)\n", v[0], v[1], v[2], v[3]);
    }
}

RTNode* RTNode::child_at(int i) {
    RTNode* child = entries[i].get_child_node();
    tree->check_node_level(child->block, child->level, LevelExpectation::below(block, level));
    return child;
}

}  // namespace quillon
