/*
 * Holds one node slot: a rectangle of low/high pairs, a child number and, once asked for, the
 * loaded child node. The rectangle lives in the entry's own array or in storage lent by the
 * caller, and owns_mbr decides whether it is freed. A held child goes back through
 * release_child_node or dies with the entry.
 */
#include "rtree/entry.h"

#include <cmath>
#include <cstring>

#include "geometry/mbr.h"
#include "rtree/rt_node.h"
#include "rtree/rtree.h"
#include "storage/coding.h"

namespace quillon {

Entry::Entry(int dim, RTree* owner) { init(dim, owner); }

Entry::~Entry() {
    if (owns_mbr) delete[] mbr;
    delete child_node;
}

void Entry::init(int dim, RTree* owner) {
    if (owns_mbr) delete[] mbr;
    dimension = dim;
    tree = owner;
    mbr = new float[2 * static_cast<size_t>(dim)];
    owns_mbr = true;
    child = 0;
    level = 0;
    child_node = nullptr;
}

void Entry::init_with_storage(int dim, RTree* owner, float* storage) {
    if (owns_mbr) delete[] mbr;
    dimension = dim;
    tree = owner;
    mbr = storage;
    owns_mbr = false;
    child = 0;
    level = 0;
    child_node = nullptr;
}

void Entry::write_to_buffer(unsigned char* bytes) const {
    put_f32s(bytes, mbr, 2 * dimension);
    // The child number follows the floats: with 2 dimensions they fill bytes 0 to 15 and it starts
    // at 16.
    put_i32(bytes + 4 * 2 * dimension, child);
}

RTNode* Entry::get_child_node() {
    if (child_node == nullptr) child_node = tree->take_node(child);
    return child_node;
}

void Entry::release_child_node() {
    if (child_node == nullptr) return;
    if (tree != nullptr) {
        tree->give_back(child_node);
    } else {
        delete child_node;
    }
    child_node = nullptr;
}

ListItem* Entry::to_list_item() const {
    ListItem* item = make_list_item(dimension);
    item->id = child;
    item->level = level;
    std::memcpy(item->mbr.get(), mbr, sizeof(float) * 2 * dimension);
    return item;
}

void Entry::from_list_item(const ListItem* item) {
    child = item->id;
    dimension = item->dimension;
    std::memcpy(mbr, item->mbr.get(), sizeof(float) * 2 * dimension);
    level = item->level;
    // Detached from any tree, so get_child_node must wait until one is set.
    tree = nullptr;
    child_node = nullptr;
}

Entry& Entry::assign(const Entry& other) {
    dimension = other.dimension;
    child = other.child;
    // Copies the pointer only: the caller must clear one side, or both destructors delete the
    // node.
    child_node = other.child_node;
    if (mbr != other.mbr) std::memcpy(mbr, other.mbr, sizeof(float) * 2 * dimension);
    tree = other.tree;
    level = other.level;
    return *this;
}

bool Entry::equals(const Entry& other) const {
    if (child != other.child || dimension != other.dimension) return false;
    for (int i = 0; i < 2 * dimension; i++) {
        // From 0.125 up, neighbouring floats lie over 1e-8 apart, so only identical bounds pass;
        // smaller ones may differ slightly.
        if (std::fabs(static_cast<double>(mbr[i] - other.mbr[i])) > 1e-8) return false;
    }
    return true;
}

Section Entry::classify_query(const float* q) const {
    if (!box_meets_window(mbr, q, dimension)) return Section::disjoint;
    // It meets: it contains the window, or else overlaps it in every dimension.
    for (int i = 0; i < dimension; i++)
        if (!(mbr[2 * i] <= q[2 * i] && q[2 * i + 1] <= mbr[2 * i + 1])) return Section::overlap;
    return Section::contains;
}

}  // namespace quillon
