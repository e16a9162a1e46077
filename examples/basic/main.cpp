// The smallest complete use of the index: build a tree from a few rectangles,
// ask one window query and one nearest-neighbour query, and show what each cost
// in block reads that missed the page cache.
//
// Usage: basic [TREE_FILE]   (default "basic.tree" in the current directory; an
// existing file of that name is replaced).
#include <cstdio>
#include <memory>

#include "containers/lin_list.h"
#include "geometry/kernels.h"
#include "rtree/entry.h"
#include "rtree/rtree.h"
#include "storage/cache.h"

int main(int argc, char** argv) {
    const char* tree_file = argc > 1 ? argv[1] : "basic.tree";
    std::remove(tree_file);  // a new tree must not grow behind an old file's blocks

    // A cache of 0 blocks keeps nothing, so every node read is counted.
    quillon::Cache cache(0, 1024);
    int matches = 0;
    int nearest_id = 0;
    {
        quillon::RTree tree(tree_file, 1024, &cache, 2);

        // 200 unit squares on a 20 x 10 grid, identifiers 1 .. 200.
        for (int i = 0; i < 200; ++i) {
            auto e = std::make_unique<quillon::Entry>(2, nullptr);
            const float x = static_cast<float>(10 * (i % 20));
            const float y = static_cast<float>(10 * (i / 20));
            e->child = i + 1;
            e->mbr[0] = x;
            e->mbr[1] = x + 1.0f;
            e->mbr[2] = y;
            e->mbr[3] = y + 1.0f;
            tree.insert(std::move(e));
        }

        // Window [0, 25] x [0, 15]: columns 0, 10, 20 of rows 0 and 10.
        const float window[4] = {0.0f, 25.0f, 0.0f, 15.0f};
        int before = cache.page_faults;
        {
            quillon::OrderedLinList result;
            tree.range_query(window, &result);
            matches = result.count();
        }
        std::printf("window query: %d objects, %d I/O\n", matches, cache.page_faults - before);

        // Nearest object to the point (93, 44): the point kernels read positions 0 and 2.
        const float point[8] = {93.0f, 93.0f, 44.0f, 44.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        quillon::Entry nearest[1];
        nearest[0].init(2, nullptr);
        before = cache.page_faults;
        tree.bf_knn(point, 1, nearest, 1000, 1e20f, 30.0f, quillon::mindist_data_kernel,
                    quillon::mindist_dir_kernel);
        nearest_id = nearest[0].child;
        std::printf("nearest neighbour: object %d at (%.0f, %.0f), %d I/O\n", nearest_id, nearest[0].mbr[0],
                    nearest[0].mbr[2], cache.page_faults - before);
    }  // the tree writes its header and prints its statistics line here

    std::remove(tree_file);
    // Object 90 is the square at (90, 40), the one closest to (93, 44).
    return matches == 6 && nearest_id == 90 ? 0 : 1;
}
