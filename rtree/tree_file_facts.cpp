/*
 * Reads the fixed-size head of a tree file, decodes it into facts, and then tests the values
 * against each other and the file's size. The tests run from the block length outwards, and the
 * first that fails gives the returned phrase.
 */
#include "rtree/tree_file_facts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "rtree/rt_node.h"
#include "storage/block_file.h"
#include "storage/coding.h"

namespace quillon {

namespace {
// Lets the unique_ptr close the file on every return path; it is not called for a null pointer, so
// a failed open closes nothing.
struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

std::string read_tree_file_facts(const std::string& path, TreeFileFacts& facts) {
    facts = TreeFileFacts();
    std::unique_ptr<std::FILE, Closer> f(std::fopen(path.c_str(), "rb"));
    if (f == nullptr) return std::strerror(errno);
    // The header record occupies file offsets 8 to 28, so the head is 8 + 21 = 29 bytes.
    constexpr int kHeadSize = BlockFile::kPrefixSize + TreeHeader::kRecordSize;
    unsigned char head[kHeadSize];
    if (std::fread(head, 1, sizeof head, f.get()) != sizeof head) return "too short for a tree file";
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return std::strerror(errno);
    facts.file_size = std::ftell(f.get());
    facts.block_length = get_i32(head + BlockFile::kBlockLengthOffset);
    facts.block_count = get_i32(head + BlockFile::kBlockCountOffset);
    facts.header = TreeHeader::decode(head + BlockFile::kPrefixSize);

    const int length = facts.block_length;
    const int count = facts.block_count;
    const TreeHeader& h = facts.header;
    // The block length is bounded first because the size and capacity computations below use it.
    if (length < kHeadSize || length > facts.file_size)
        return "not a tree file (stored block length " + std::to_string(length) + ")";
    if (count < 1) return "not a tree file (" + std::to_string(count) + " node blocks)";
    const long long needed = BlockFile::required_size(length, count);
    if (facts.file_size < needed)
        return "truncated (" + std::to_string(count) + " blocks of " + std::to_string(length) + " bytes need " +
               std::to_string(needed) + " bytes, the file has " + std::to_string(facts.file_size) + ")";
    if (!capacity_supported(node_capacity(length, h.dimension)))
        return "not a tree file (dimension " + std::to_string(h.dimension) + " with block length " +
               std::to_string(length) + ")";
    if (h.root < 0 || h.root >= count)
        return "not a tree file (root block " + std::to_string(h.root) + " of " + std::to_string(count) + ")";
    // Repeats the capacity and root tests, which above put the actual numbers in their messages,
    // and adds the tests of the counts.
    if (const char* what = h.problem(length, count)) return std::string("not a tree file (") + what + ")";
    return std::string();
}

}  // namespace quillon
