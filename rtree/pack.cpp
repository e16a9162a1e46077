// Packing: a tree built bottom-up from objects sorted once, instead of one insertion each.
//
// Each level is laid out in packing order (PackOrder) and cut into runs of per_node
// entries, one node each; the covers of those nodes are the next level's entries, until
// one node remains: the root. The leaves come first in the file (the first one in the
// empty root's block), each directory level after the level below it, the root last.
// Every node block is written once: the first leaf through the tree's usual routing, the
// others appended to the file with their content, many at a time.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quillon/error.h"
#include "rtree/pack_order.h"
#include "rtree/rtree.h"

namespace quillon {

namespace {

constexpr int kBatchBlocks = 64;
// Entries ahead of the one copied whose rectangle is fetched into the cache.
constexpr int kPrefetchAhead = 16;

[[noreturn]] void pack_failure(const std::string& what) {
    throw Error(ErrorKind::bad_argument, "RTree::pack: " + what + "\n");
}

// The sizes of the nodes that hold `count` entries, per_node each, with the last node
// raised to `least` by moving entries from its left neighbour; when the neighbour cannot
// spare them, the two become one node (at most 2 * least - 1 <= capacity - 2 entries).
void node_sizes(long long count, int per_node, int least, std::vector<int>& sizes) {
    const long long nodes = (count + per_node - 1) / per_node;
    sizes.assign(static_cast<size_t>(nodes), per_node);
    const int last = static_cast<int>(count - (nodes - 1) * per_node);
    sizes.back() = last;
    if (nodes < 2 || last >= least) return;
    int& left = sizes[sizes.size() - 2];
    if (left + last >= 2 * least) {
        left -= least - last;
        sizes.back() = least;
    } else {
        left += last;
        sizes.pop_back();
    }
}

std::string mbr_fault(const float* m, int d) {
    for (int k = 0; k < d; ++k) {
        if (!std::isfinite(m[2 * k]) || !std::isfinite(m[2 * k + 1]))
            return "a coordinate of dimension " + std::to_string(k) + " is not finite";
        if (m[2 * k] > m[2 * k + 1]) return "low exceeds high in dimension " + std::to_string(k);
    }
    return std::string();
}

}  // namespace

void RTree::pack(const float* mbrs, const int* ids, int n, PackMethod method, double fill) {
    if (failed_) refuse();
    if (!(fill > 0.0 && fill <= 1.0)) pack_failure("the fill " + std::to_string(fill) + " is not in (0, 1]");
    if (n < 0) pack_failure("the object count " + std::to_string(n) + " is negative");
    load_root();
    if (data_count != 0 || !root_is_data_node || root_node->entry_count != 0 || data_node_count != 1 ||
        internal_node_count != 0) {
        release_root();
        pack_failure(std::string("the tree in ") + file->get_filename() + " is not new and empty");
    }
    const int d = dimension;
    const size_t floats = 2 * static_cast<size_t>(d);
    for (int i = 0; i < n; ++i) {
        std::string fault = mbr_fault(mbrs + floats * i, d);
        if (!fault.empty()) {
            release_root();
            pack_failure("object " + std::to_string(i + 1) + " (id " + std::to_string(ids[i]) + "): " + fault);
        }
    }
    if (n == 0) {
        release_root();
        return;
    }

    try {
        pack_levels(mbrs, ids, n, method, fill);
    } catch (...) {
        // Some levels may be written: none of the tree may reach the file any more.
        mark_failed(std::current_exception());
        root_node.reset();
        throw;
    }
    data_count = n;
}

void RTree::pack_levels(const float* mbrs, const int* ids, int n, PackMethod method, double fill) {
    const int d = dimension;
    const size_t floats = 2 * static_cast<size_t>(d);
    const int capacity = get_capacity();
    const int most = max_resting_entries(capacity);
    // The fill a split of an overflowing node leaves in each half; a packed node never holds less.
    const int least = min_fill(capacity - 1);
    int per_node = static_cast<int>(std::floor(fill * most));
    if (per_node > most) per_node = most;
    if (per_node < least) per_node = least;

    PackOrder packing;
    std::vector<int> order;
    std::vector<int> sizes;
    std::vector<float> level_mbrs, next_mbrs;
    std::vector<int> level_children, next_children;
    // The empty root serves as the staging node: each node is laid out in it, encoded and
    // written; the root object itself is dropped unwritten at the end.
    RTNode& staging = *root_node;
    // New blocks go to the file in batches: one write for many appends.
    const size_t block_length = static_cast<size_t>(get_block_length());
    std::vector<char> batch(block_length * kBatchBlocks);
    int batched = 0;
    auto flush_batch = [&]() {
        if (batched > 0) append_node_blocks(batch.data(), batched);
        batched = 0;
    };
    const float* cur_mbrs = mbrs;
    const int* cur_children = ids;
    int count = n;
    int level = 0;
    internal_node_count = 0;
    for (;;) {
        // Hilbert order is fixed by the objects; the levels above keep it.
        if (method == PackMethod::str) {
            packing.str(cur_mbrs, count, d, per_node, order);
        } else if (level == 0) {
            packing.hilbert(cur_mbrs, count, d, order);
        } else {
            order.resize(count);
            for (int i = 0; i < count; ++i) order[i] = i;
        }
        node_sizes(count, per_node, least, sizes);
        const int nodes = static_cast<int>(sizes.size());
        next_mbrs.resize(floats * nodes);
        next_children.resize(nodes);
        int at = 0;
        for (int j = 0; j < nodes; ++j) {
            staging.level = static_cast<unsigned char>(level);
            staging.entry_count = sizes[j];
            for (int i = 0; i < sizes[j]; ++i, ++at) {
                // The packing order jumps about the arrays: ask for an entry a little
                // ahead while this one is copied.
                if (at + kPrefetchAhead < count) __builtin_prefetch(cur_mbrs + floats * order[at + kPrefetchAhead]);
                const int src = order[at];
                std::memcpy(staging.entries[i].mbr, cur_mbrs + floats * src, sizeof(float) * floats);
                staging.entries[i].child = cur_children[src];
            }
            staging.get_mbr(next_mbrs.data() + floats * j);
            // The first leaf takes the empty root's block; every other node is a new block,
            // appended with its content, so no node is written twice.
            if (level == 0 && j == 0) {
                staging.write_to_buffer(reinterpret_cast<unsigned char*>(block_buffer()));
                write_node_block(block_buffer(), staging.block);
                next_children[j] = staging.block;
                continue;
            }
            staging.write_to_buffer(reinterpret_cast<unsigned char*>(batch.data() + batched * block_length));
            next_children[j] = file->get_block_count() + batched;
            if (++batched == kBatchBlocks) flush_batch();
        }
        flush_batch();
        if (level == 0) {
            data_node_count = nodes;
        } else {
            internal_node_count += nodes;
        }
        if (nodes == 1) {
            root = next_children[0];
            root_is_data_node = level == 0;
            break;
        }
        level_mbrs.swap(next_mbrs);
        level_children.swap(next_children);
        cur_mbrs = level_mbrs.data();
        cur_children = level_children.data();
        count = nodes;
        ++level;
    }
    staging.mark_clean();
    release_root();
}

}  // namespace quillon
