// Entry: one slot of a node, an MBR plus a child block number (directory entry)
// or an object identifier (data entry).
//
// Stored layout inside a node block (entry size 8*d + 4 bytes):
//   offset 0     8*d bytes  the MBR, 2*d float32 little-endian: low0, high0, low1, high1, ...
//   offset 8*d   4 bytes    child, int32 little-endian
// level, dimension, tree and child_node are not stored.
//
// An entry owns its MBR storage (unless a node lent it storage from the node's own
// pool) and its loaded child node. assign() copies the child_node pointer, so
// whoever copies must clear it in one of the two entries before either is destroyed.
#pragma once

#include "containers/lin_list.h"
#include "storage/coding.h"

namespace quillon {

class RTree;
class RTNode;

// How an entry's rectangle lies to a query window.
enum class Section { overlap, contains, disjoint };

class Entry final {
public:
    Entry() = default;
    Entry(int dimension, RTree* tree);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Gives the entry its own storage for 2*dimension floats.
    void init(int dimension, RTree* tree);
    // Gives the entry 2*dimension floats of storage owned by someone else (a node's pool).
    void init_with_storage(int dimension, RTree* tree, float* storage);

    // Bytes of one stored entry: the MBR's 2*d floats, then the child number.
    static constexpr long long size_for(int dimension) { return 8LL * dimension + 4; }
    int get_size() const { return static_cast<int>(size_for(dimension)); }
    // Inline: it runs for every entry of every node read.
    void read_from_buffer(const unsigned char* bytes) {
        get_f32s(bytes, mbr, 2 * dimension);
        child = get_i32(bytes + 4 * 2 * dimension);
    }
    void write_to_buffer(unsigned char* bytes) const;

    RTNode* get_child_node();
    void release_child_node();

    ListItem* to_list_item() const;
    void from_list_item(const ListItem* item);
    Entry& assign(const Entry& other);
    bool equals(const Entry& other) const;
    Section classify_query(const float* query) const;
    bool outside_radius(const float* p, float r) const;

    int child = 0;
    float* mbr = nullptr;
    int dimension = 0;
    int level = 0;
    RTree* tree = nullptr;
    RTNode* child_node = nullptr;

private:
    bool owns_mbr = false;
};

}  // namespace quillon
