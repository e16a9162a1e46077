// The index used as a library: build a small tree, open it again behind a page cache,
// run a window query and a k-nearest search with their I/O, and catch the error that a
// damaged tree file raises.
//
// Usage: basic [TREE_FILE]   (default "basic.tree" in the current directory; an
// existing file of that name is replaced).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "containers/heap.h"
#include "geometry/kernels.h"
#include "rtree/entry.h"
#include "rtree/rtree.h"
#include "storage/cache.h"

namespace {

// 200 unit squares on a 20 x 10 grid, identifiers 1 .. 200.
void build(const char* tree_file) {
    std::remove(tree_file);  // a new tree must not grow behind an old file's blocks
    quillon::RTree tree(tree_file, 1024, nullptr, 2);
    for (int i = 0; i < 200; ++i) {
        auto e = std::make_unique<quillon::Entry>(2, nullptr);
        const float x = static_cast<float>(10 * (i % 20));
        const float y = static_cast<float>(10 * (i / 20));
        e->child = i + 1;
        e->mbr[0] = x;  // low and high per dimension: x, then y
        e->mbr[1] = x + 1.0f;
        e->mbr[2] = y;
        e->mbr[3] = y + 1.0f;
        tree.insert(std::move(e));
    }
    tree.close();  // writes the header; unlike the destructor, it throws if that fails
}

// The first half of the file in another file: a tree file cut short.
void cut_copy(const char* from, const std::string& to) {
    std::vector<char> bytes(1 << 16);
    std::FILE* in = std::fopen(from, "rb");
    const size_t n = in != nullptr ? std::fread(bytes.data(), 1, bytes.size(), in) : 0;
    if (in != nullptr) std::fclose(in);
    std::FILE* out = std::fopen(to.c_str(), "wb");
    if (out == nullptr) return;
    std::fwrite(bytes.data(), 1, n / 2, out);
    std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    const char* tree_file = argc > 1 ? argv[1] : "basic.tree";
    int matches = 0;
    int nearest_id = 0;
    try {
        build(tree_file);

        // The stored tree behind a page cache of 16 blocks: its misses are the I/O.
        quillon::Cache cache(16, 1024);
        quillon::RTree tree(tree_file, &cache);

        // Window query: every object meeting [0, 25] x [0, 15] (intervals are closed).
        const float window[4] = {0.0f, 25.0f, 0.0f, 15.0f};
        std::vector<int> found;
        int before = cache.page_faults;
        tree.window_ids(window, found);
        matches = static_cast<int>(found.size());
        std::printf("window query: %d objects, %d I/O\n", matches, cache.page_faults - before);

        // The 3 objects nearest to the point (93, 44). A query record is 4*d floats: the
        // point as a box (low0, high0, low1, high1), then its velocities, here 0.
        const float point[8] = {93.0f, 93.0f, 44.0f, 44.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        quillon::Entry nearest[3];
        for (quillon::Entry& e : nearest) e.init(2, nullptr);
        before = cache.page_faults;
        const int n = tree.bf_knn(point, 3, nearest, quillon::kDefaultHeapCapacity, quillon::kDefaultHeapThreshold,
                                  quillon::kDefaultPageEntries, quillon::mindist_data_kernel,
                                  quillon::mindist_dir_kernel);
        std::printf("3 nearest, %d I/O:", cache.page_faults - before);
        for (int i = 0; i < n; ++i) std::printf(" %d", nearest[i].child);
        std::printf("\n");
        nearest_id = nearest[0].child;
        tree.close();  // the tree goes before its cache
    } catch (const quillon::Error& e) {
        std::fprintf(stderr, "basic: %s", e.what());
        return 1;
    }

    // Every failure of the index is a quillon::Error with the message and a kind; a file
    // shorter than its blocks is refused when it is opened.
    const std::string cut = std::string(tree_file) + ".cut";
    cut_copy(tree_file, cut);
    bool refused = false;
    try {
        quillon::RTree damaged(cut.c_str(), nullptr);
    } catch (const quillon::Error& e) {
        refused = e.kind() == quillon::ErrorKind::corrupt_file;
        std::printf("refused (%s): %s", quillon::kind_name(e.kind()), e.what());
    }

    std::remove(cut.c_str());
    std::remove(tree_file);
    // Object 90 is the square at (90, 40), the one closest to (93, 44).
    return matches == 6 && nearest_id == 90 && refused ? 0 : 1;
}
