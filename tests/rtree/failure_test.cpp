// Failures met part way through an operation: the message names the file, the block and
// its parent, and a tree whose change failed writes nothing of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "geometry/kernels.h"
#include "storage/coding.h"
#include "tree_fixture.h"
#include "search/nearest_search.h"

namespace quillon {
namespace {

using namespace testing_support;

constexpr int kLen = 256;

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A stored tree of height 3 in which one directory node below the root names a child
// block the file does not have.
class DamagedChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("t");
        objects = random_objects(61, 600, 2);
        {
            RTree tree(path.c_str(), kLen, nullptr, 2);
            insert_all(tree, objects);
        }
        bytes = file_bytes(path);
        block_count = get_i32(&bytes[4]);
        const int root = get_i32(&bytes[25]);
        ASSERT_GE(node(root)[0], 2) << "the root's children must be directory nodes";
        ASSERT_GE(get_i32(node(root) + 1), 2);
        // Entry 0 of the root's second child: a directory node the searches reach.
        parent = get_i32(node(root) + RTNode::kHeaderSize + Entry::size_for(2) + 8 * 2);
        put_i32(node(parent) + RTNode::kHeaderSize + 8 * 2, 99999);
        write_bytes(path, bytes);
        message = "^RTree: " + path + ": block " + std::to_string(parent) +
                  " is corrupt: entry 0 points to block 99999, outside the file's " + std::to_string(block_count) +
                  " blocks\n$";
    }

    unsigned char* node(int block) { return &bytes[static_cast<size_t>(block + 1) * kLen]; }

    // Every block that existed before is as it was; blocks appended since may follow
    // (the count in the prefix grows with them, nothing else in the header block changes).
    void expect_file_as_before() {
        const std::vector<unsigned char> now = file_bytes(path);
        ASSERT_GE(now.size(), bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4, now.begin()));
        EXPECT_TRUE(std::equal(bytes.begin() + 8, bytes.end(), now.begin() + 8)) << "a block was changed";
        EXPECT_GE(get_i32(&now[4]), block_count);
    }

    ScratchDir dir;
    std::string path;
    std::vector<Object> objects;
    std::vector<unsigned char> bytes;  // the damaged file
    int block_count = 0;
    int parent = 0;
    std::string message;
};

TEST_F(DamagedChildTest, QueriesNameTheFileTheBlockAndItsParent) {
    Cache cache(64, kLen);
    RTree tree(path.c_str(), &cache);
    const float everything[4] = {-1, 2000, -1, 2000};
    const float point[8] = {500, 500, 500, 500, 0, 0, 0, 0};
    std::unique_ptr<Entry[]> results(new Entry[600]);
    for (int i = 0; i < 600; i++) results[i].init(2, nullptr);
    struct Case {
        const char* name;
        std::function<void()> query;
    } cases[] = {
        {"window query", [&] { tree_range(tree, everything); }},
        {"best-first k-nearest",
         [&] {
             NearestSearch(tree).knn_best_first(point, 600, results.get(), 1000, 1e20f, 30, mindist_data_kernel,
                                                mindist_dir_kernel);
         }},
        {"depth-first k-nearest",
         [&] {
             NearestSearch(tree).knn_depth_first(point, 600, results.get(), 100000, mindist_data_kernel,
                                                 mindist_dir_kernel);
         }},
        {"memory-bounded k-nearest",
         [&] {
             NearestSearch(tree).knn_memory_bounded(point, 600, results.get(), 100000, mindist_data_kernel,
                                                    mindist_dir_kernel);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(throws_error(c.query, ErrorKind::corrupt_file, message));
        EXPECT_FALSE(tree.failed()) << "a query changes nothing, so the tree stays usable";
    }
    const float elsewhere[4] = {-10, -5, -10, -5};
    EXPECT_EQ(tree_range(tree, elsewhere), std::vector<int>());
}

TEST_F(DamagedChildTest, FailedInsertionWritesNothing) {
    Cache cache(1000, kLen);  // holds every block: nothing is written back before the failure
    std::unique_ptr<RTree> tree(new RTree(path.c_str(), &cache));
    // Insert until an insertion meets the damaged node.
    const std::vector<Object> more = random_objects(62, 600, 2, 20.0f, 1001);
    size_t next = 0;
    auto insert_up_to_the_failure = [&] {
        for (; next < more.size(); next++) tree->insert(make_entry(more[next]));
    };
    EXPECT_TRUE(throws_error(insert_up_to_the_failure, ErrorKind::corrupt_file, message));
    ASSERT_LT(next, more.size()) << "no insertion met the damaged node";
    EXPECT_GT(next, 0u);
    EXPECT_TRUE(tree->failed());
    // The failure is kept: the tree refuses what follows with the same error.
    const float everything[4] = {-1, 2000, -1, 2000};
    EXPECT_TRUE(throws_error([&] { tree_range(*tree, everything); }, ErrorKind::corrupt_file, message));
    ::testing::internal::CaptureStdout();
    tree.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no header, no statistics line";
    expect_file_as_before();
}

// A deletion that has already taken its object out, in memory, and meets the damaged
// node while it reinserts the entries of a dissolved node.
TEST_F(DamagedChildTest, DeletionFailingWhileItReinsertsWritesNothing) {
    bool met_after_removal = false;
    for (const Object& o : objects) {
        write_bytes(path, bytes);
        Cache cache(1000, kLen);
        std::unique_ptr<RTree> tree(new RTree(path.c_str(), &cache));
        const int before = tree->data_count;
        std::unique_ptr<Entry> e = make_entry(o);
        bool threw = false;
        try {
            tree->delete_entry(*e);
        } catch (const Error&) {
            threw = true;
        }
        if (!threw || tree->data_count != before - 1) continue;
        met_after_removal = true;
        EXPECT_TRUE(tree->failed());
        EXPECT_TRUE(throws_error([&] { tree->delete_entry(*e); }, ErrorKind::corrupt_file, message));
        ::testing::internal::CaptureStdout();
        tree.reset();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        expect_file_as_before();
        break;
    }
    EXPECT_TRUE(met_after_removal) << "no deletion met the damaged node after removing its object";
}

// A directory node stored with every slot in use (its first entry copied into the rest)
// cannot take the entry of a child that splits: the insertion fails with a capacity
// error, and the node split off below is released with everything else (the sanitizer
// build's leak check sees it otherwise).
TEST(OverfullDirectoryNodeTest, InsertionSplittingBelowItFailsAndReleasesTheSplitOffNode) {
    constexpr int len = 128;
    ScratchDir dir;
    const std::string path = dir.file("t");
    {
        RTree tree(path.c_str(), len, nullptr, 2);
        insert_all(tree, random_objects(7, 12, 2));
    }
    std::vector<unsigned char> bytes = file_bytes(path);
    auto node = [&](int block) { return &bytes[static_cast<size_t>(block + 1) * len]; };
    int parent = get_i32(&bytes[BlockFile::kPrefixSize + TreeHeader::kRootOffset]);
    ASSERT_GE(node(parent)[RTNode::kLevelOffset], 1);
    while (node(parent)[RTNode::kLevelOffset] > 1) parent = get_i32(node(parent) + RTNode::kHeaderSize + 8 * 2);
    const int capacity = node_capacity(len, 2);
    const int count = get_i32(node(parent) + RTNode::kCountOffset);
    const size_t entry = static_cast<size_t>(Entry::size_for(2));
    for (int i = count; i < capacity; i++)
        std::copy(node(parent) + RTNode::kHeaderSize, node(parent) + RTNode::kHeaderSize + entry,
                  node(parent) + RTNode::kHeaderSize + i * entry);
    put_i32(node(parent) + RTNode::kCountOffset, capacity);
    write_bytes(path, bytes);

    RTree tree(path.c_str(), nullptr);
    // Objects inside the first entry's rectangle, until a child below the node splits.
    const unsigned char* first = node(parent) + RTNode::kHeaderSize;
    const float x = (get_f32(first) + get_f32(first + 4)) / 2, y = (get_f32(first + 8) + get_f32(first + 12)) / 2;
    auto insert_many = [&] {
        for (int i = 0; i < 100; i++) tree.insert(make_entry(Object{1000 + i, {x, x, y, y}}));
    };
    EXPECT_TRUE(throws_error(insert_many, ErrorKind::capacity, "^RTNode::insert: maximum capacity violation$"));
    EXPECT_TRUE(tree.failed());
}

}  // namespace
}  // namespace quillon
