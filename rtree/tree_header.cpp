/*
 * Converts the tree header between its packed bytes and a plain struct, and judges whether its
 * values can belong to a given file. Decoding accepts any bytes, so a caller has to ask problem()
 * before relying on the result.
 */
#include "rtree/tree_header.h"

#include "rtree/rt_node.h"
#include "storage/coding.h"

namespace quillon {

TreeHeader TreeHeader::decode(const unsigned char* bytes) {
    TreeHeader h;
    h.dimension = get_i32(bytes + kDimensionOffset);
    h.data_count = get_i32(bytes + kDataCountOffset);
    h.data_node_count = get_i32(bytes + kDataNodeCountOffset);
    h.internal_node_count = get_i32(bytes + kInternalNodeCountOffset);
    // Any nonzero byte reads as true, while encode writes just 0 or 1; a stored 7 would come back
    // as 1.
    h.root_is_data_node = bytes[kRootIsDataNodeOffset] != 0;
    h.root = get_i32(bytes + kRootOffset);
    return h;
}

void TreeHeader::encode(unsigned char* bytes) const {
    put_i32(bytes + kDimensionOffset, dimension);
    put_i32(bytes + kDataCountOffset, data_count);
    put_i32(bytes + kDataNodeCountOffset, data_node_count);
    put_i32(bytes + kInternalNodeCountOffset, internal_node_count);
    bytes[kRootIsDataNodeOffset] = root_is_data_node ? 1 : 0;
    put_i32(bytes + kRootOffset, root);
}

// The first failing test decides the answer. Dimension is tested before it is passed to
// node_capacity, and the counts are known not to be negative before they are added and multiplied.
// At capacity 50, 3 data nodes allow 150 objects, and 151 are refused.
const char* TreeHeader::problem(int block_length, int block_count) const {
    if (dimension < 1) return "dimension below 1";
    if (!capacity_supported(node_capacity(block_length, dimension)))
        return "block length and dimension give an unsupported node capacity";
    if (root < 0 || root >= block_count) return "root block outside the file";
    if (data_count < 0 || data_node_count < 1 || internal_node_count < 0) return "negative or impossible counts";
    // Every node has a block of its own, and a data node holds at most capacity objects:
    // counts beyond that are damage (and would overflow as the tree grows).
    if (static_cast<long long>(data_node_count) + internal_node_count > block_count)
        return "more nodes than the file has blocks";
    if (static_cast<long long>(data_count) >
        static_cast<long long>(data_node_count) * node_capacity(block_length, dimension))
        return "more objects than its data nodes can hold";
    return nullptr;
}

}  // namespace quillon
