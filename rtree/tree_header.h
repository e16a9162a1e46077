// TreeHeader: the tree header record, kept in the block file's user header area.
//
// Record layout: the first 21 bytes of the area (file offsets 8 .. 28), packed,
// integers int32 little-endian:
//   area offset 0  (file 8)   dimension
//   area offset 4  (file 12)  data_count
//   area offset 8  (file 16)  data_node_count
//   area offset 12 (file 20)  internal_node_count
//   area offset 16 (file 24)  root_is_data_node, one byte 0 or 1
//   area offset 17 (file 25)  root (not aligned)
// The rest of the area is written as zeros and ignored when read. A plain value; the
// tree owns the one that describes it.
#pragma once

namespace quillon {

struct TreeHeader {
    static constexpr int kRecordSize = 21;
    static constexpr int kDimensionOffset = 0;
    static constexpr int kDataCountOffset = 4;
    static constexpr int kDataNodeCountOffset = 8;
    static constexpr int kInternalNodeCountOffset = 12;
    static constexpr int kRootIsDataNodeOffset = 16;
    static constexpr int kRootOffset = 17;

    int dimension = 0;
    int data_count = 0;
    int data_node_count = 0;
    int internal_node_count = 0;
    bool root_is_data_node = true;
    int root = 0;

    // Requires: bytes holds kRecordSize bytes.
    static TreeHeader decode(const unsigned char* bytes);
    void encode(unsigned char* bytes) const;

    // Why a tree with this header cannot be opened from a file of that block length and
    // block count ("dimension below 1", ...), or null when it can.
    const char* problem(int block_length, int block_count) const;
};

}  // namespace quillon
