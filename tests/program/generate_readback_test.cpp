// Generated files read back exactly through the readers of the system itself: the
// bulk build stores the generated floats, and the workload reader returns them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "containers/lin_list.h"
#include "experiments/workload_reader.h"
#include "generate/generate.h"
#include "rtree/rtree.h"

namespace quillon {
namespace {

// The process id in the name keeps test runs going on at the same time apart. Within one process a
// name maps to a single path, so each round of a loop reuses the file of the round before.
std::string temp_path(const char* name) {
    return ::testing::TempDir() + "quillon_readback_" + std::to_string(getpid()) + "_" + name;
}

TEST(GenerateReadBack, BulkBuildStoresTheGeneratedRectangles) {
    struct Case {
        GenDist dist;
        int dim;
        bool points;
    } cases[] = {{GenDist::uniform, 2, false}, {GenDist::gaussian, 3, true}, {GenDist::clustered, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dim);
        DataSetOptions options;
        options.dist = c.dist;
        options.dim = c.dim;
        options.points = c.points;
        options.count = 700;
        options.seed = 17;
        std::string data = temp_path("data"), tree_file = temp_path("tree");
        // Clears a tree file that an earlier process with the same id may have left, so that the
        // tree comes from this round's data alone.
        std::remove(tree_file.c_str());
        std::FILE* f = std::fopen(data.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(write_data_set(f, options));
        // Closing flushes the buffered records, which the tree then reads through the file's name.
        std::fclose(f);

        // A second generator with the same options replays the written records, so the floats to
        // expect never pass through text.
        std::map<int, std::vector<float>> expected;
        DataSetGenerator gen(options);
        int id;
        std::vector<float> mbr(2 * c.dim);
        while (gen.next(id, mbr.data())) expected[id] = mbr;

        RTree tree(data.c_str(), tree_file.c_str(), 1024, nullptr, c.dim);
        EXPECT_EQ(tree.data_count, 700);
        std::vector<float> everything(2 * c.dim);
        // Each dimension takes a low and a high bound: for dim 2 the window is {-1e30, 1e30,
        // -1e30, 1e30}, which covers the whole data space.
        for (int k = 0; k < c.dim; k++) everything[2 * k] = -1e30f, everything[2 * k + 1] = 1e30f;
        OrderedLinList found;
        tree.range_query(everything.data(), &found);
        ASSERT_EQ(found.count(), 700);
        for (ListItem* item = found.move_to_first(); item != nullptr; item = found.move_to_next()) {
            // This must come before the lookup below, where operator[] would insert an empty
            // vector for an unknown id and memcmp would read past it.
            ASSERT_EQ(expected.count(item->id), 1u);
            EXPECT_EQ(std::memcmp(item->mbr.get(), expected[item->id].data(), sizeof(float) * 2 * c.dim), 0)
                << item->id;
        }
        std::remove(data.c_str());
        std::remove(tree_file.c_str());
    }
}

TEST(GenerateReadBack, WorkloadReaderReturnsTheGeneratedRecords) {
    for (WorkloadKind kind : {WorkloadKind::moving_window, WorkloadKind::moving_point}) {
        WorkloadOptions options;
        options.kind = kind;
        options.count = 300;
        options.seed = 5;
        std::string path = temp_path("workload");
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(write_workload(f, options));
        std::fclose(f);

        WorkloadGenerator gen(options);
        f = std::fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        int id, n = 0;
        // Two-dimensional moving records carry eight values: four window bounds, then four
        // velocities.
        float want[8], got[8];
        while (gen.next(id, want)) {
            // The generator drives the loop, so a file that is too short fails here, and one that
            // is too long fails at the check for the end.
            ASSERT_EQ(read_workload_record(f, got), RecordRead::record);
            EXPECT_EQ(std::memcmp(want, got, sizeof want), 0) << n;
            n++;
        }
        EXPECT_EQ(read_workload_record(f, got), RecordRead::end);
        EXPECT_EQ(n, 300);
        std::fclose(f);
        std::remove(path.c_str());
    }
}

}  // namespace
}  // namespace quillon
