// Index::create_replacing and publish(): a new tree under a temporary name that takes
// its path's place only when published, the replaced file untouched until then; and the
// header's counts and the height, read without a walk.
#include "quillon/index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/expect_error.h"
#include "support/index_options.h"
#include "support/scratch_dir.h"
#include "support/text_files.h"

namespace quillon {
namespace {

using testing_support::ScratchDir;
using testing_support::throws_error;

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void fill(Index& index, int count) {
    for (int i = 1; i <= count; i++) {
        const float x = static_cast<float>((i * 37) % 1000), y = static_cast<float>((i * 91) % 1000);
        index.insert(i, {x, x + 3, y, y + 3});
    }
}

class IndexReplacingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::unique_ptr<Index> old = Index::create(target(), 2, new_tree(512, 0));
        fill(*old, 10);
        old->close();
        ASSERT_EQ(::chmod(target().c_str(), 0640), 0);
        old_bytes = testing_support::read_file(target());
    }

    std::string target() const { return dir.file("t.tree"); }

    ScratchDir dir;
    std::string old_bytes;
};

TEST_F(IndexReplacingTest, APublishedTreeReplacesItsPathWithThePathsMode) {
    std::unique_ptr<Index> index = Index::create_replacing(target(), 2, new_tree(512, 8));
    const std::string temp = index->path();
    EXPECT_NE(temp, target());
    EXPECT_EQ(temp.substr(0, temp.rfind('/')), target().substr(0, target().rfind('/')));
    fill(*index, 700);
    // Until it is published, the old file is whole and held.
    EXPECT_EQ(testing_support::read_file(target()), old_bytes);
    EXPECT_TRUE(throws_error([&] { Index::open(target(), read_only_tree(0)); }, ErrorKind::io_failure,
                             "t\\.tree is in use by another process\n$"));
    ASSERT_TRUE(index->publish(true));
    EXPECT_EQ(index->path(), target());
    index->insert(701, {1, 2, 1, 2});  // still open for changes, now under its path
    index->close();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.tree"});
    struct stat st;
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::unique_ptr<Index> reopened = Index::open(target(), read_only_tree(0));
    EXPECT_EQ(reopened->data_count(), 701);
    EXPECT_TRUE(reopened->check().empty());
}

// Kept by publish(false), closed, discarded or dropped unpublished: the path is as it
// was (or still absent) and the temporary file is gone.
TEST_F(IndexReplacingTest, AnUnpublishedTreeLeavesNothingBehind) {
    struct Case {
        const char* what;
        bool existing;
        void (*end)(std::unique_ptr<Index>&);
    };
    const Case cases[] = {
        {"kept", true, [](std::unique_ptr<Index>& i) { EXPECT_FALSE(i->publish(false)); i->close(); }},
        {"closed", true, [](std::unique_ptr<Index>& i) { i->close(); }},
        {"discarded", true, [](std::unique_ptr<Index>& i) { i->discard(); }},
        {"dropped", true, [](std::unique_ptr<Index>& i) { i.reset(); }},
        {"closed, no file before", false, [](std::unique_ptr<Index>& i) { i->close(); }},
    };
    for (const Case& c : cases) {
        const std::string path = c.existing ? target() : dir.file("new.tree");
        std::unique_ptr<Index> index = Index::create_replacing(path, 2, new_tree(512, 0));
        fill(*index, 300);
        index->commit();
        c.end(index);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.tree"}) << c.what;
        EXPECT_EQ(testing_support::read_file(target()), old_bytes) << c.what;
    }
    std::unique_ptr<Index> fresh = Index::create_replacing(target(), 2, new_tree(512, 0));
    fill(*fresh, 3);
    EXPECT_TRUE(throws_error([&] { fresh->rollback(); }, ErrorKind::bad_argument,
                             "has no commit to return to yet; close it unpublished to drop it\n$"));
    fresh->commit();
    fill(*fresh, 5);
    fresh->rollback();
    EXPECT_EQ(fresh->data_count(), 3);
    fresh.reset();
    // The first commit of a replacing tree needs no journal (nobody sees its file yet);
    // the changes after it are journalled, so a rollback with every block written at
    // once, then a publish, leaves the committed tree under the path.
    Options unheld = new_tree(512, 0);
    unheld.memory_bytes = 0;
    std::unique_ptr<Index> later = Index::create_replacing(target(), 2, unheld);
    fill(*later, 40);
    later->commit();
    for (int i = 41; i <= 400; i++) later->insert(i, {1, 2, 1, 2});
    later->rollback();
    ASSERT_TRUE(later->publish(true));
    later->close();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.tree"});
    std::unique_ptr<Index> published = Index::open(target(), read_only_tree(0));
    EXPECT_EQ(published->data_count(), 40);
    EXPECT_TRUE(published->check().empty());
    published.reset();
    std::unique_ptr<Index> plain = Index::create(dir.file("p.tree"), 2, new_tree(512, 0));
    EXPECT_TRUE(throws_error([&] { plain->publish(true); }, ErrorKind::bad_argument,
                             "p\\.tree was not made to replace another\n$"));
}

TEST(IndexCountsTest, TheHeadersCountsAndTheHeightAgreeWithTheWalk) {
    ScratchDir dir;
    std::unique_ptr<Index> index = Index::create(dir.file("t.tree"), 2, new_tree(256, 0));
    EXPECT_EQ(index->height(), 1);
    fill(*index, 2000);
    const IndexStats stats = index->stats();
    EXPECT_GE(stats.height, 3);
    EXPECT_EQ(index->height(), stats.height);
    EXPECT_EQ(index->data_node_count(), stats.data_node_count);
    EXPECT_EQ(index->internal_node_count(), stats.internal_node_count);
}

}  // namespace
}  // namespace quillon
