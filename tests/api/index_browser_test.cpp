// IndexBrowser: an index's objects nearest first, knn's order, I/O counted in the
// index's meter as it reads, and a tree that moved under it refused.
#include "quillon/index.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "rtree/tree_fixture.h"
#include "support/expect_error.h"
#include "support/index_options.h"

namespace quillon {
namespace {

using testing_support::Object;
using testing_support::ScratchDir;
using testing_support::throws_error;

// Walks a browser over a committed tree of 400 random boxes and holds it to two things. Run to its
// end, it must give the ids and distances of a nearest search whose k is the number of objects.
// Stopped after two objects, it must refuse to go on once the tree is changed, rolled back or
// closed, though a query in between does no harm.
class IndexBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        objects = testing_support::random_objects(11, 400, 2);
        index = Index::create(dir.file("t.tree"), 2, new_tree(128, 0));
        for (const Object& o : objects) index->insert(o.id, o.mbr.data());
        index->commit();
    }

    ScratchDir dir;
    std::vector<Object> objects;
    std::unique_ptr<Index> index;
};

TEST_F(IndexBrowserTest, ReturnsEveryObjectInKnnOrderReadingAsItGoes) {
    const float point[2] = {300, 700};
    index->reset_io();
    IndexBrowser browser(*index, point);
    // The constructor alone must cost no reads; the loop below then expects some as soon as the
    // first object is out.
    EXPECT_EQ(index->page_faults(), 0) << "nothing is read before the first object is asked for";
    std::vector<int> ids;
    std::vector<float> distances;
    int id = 0;
    float distance = 0;
    while (browser.next(id, distance)) {
        ids.push_back(id);
        distances.push_back(distance);
        if (ids.size() == 1) {
            EXPECT_GT(browser.io(), 0);
        }
    }
    EXPECT_FALSE(browser.next(id, distance)) << "an exhausted browser stays exhausted";
    // Nothing else has read through the index since the reset, so the browser's own count and the
    // index's meter must agree.
    EXPECT_EQ(browser.io(), index->page_faults());
    // The k search below is sized by objects, so a short or overlong walk is stopped here first.
    ASSERT_EQ(ids.size(), objects.size());

    std::vector<float> record(8);
    index->point_record(point, record.data());
    std::vector<int> knn_ids(objects.size());
    std::vector<float> knn_values(objects.size());
    int io = 0;
    index->nearest(record.data(), static_cast<int>(objects.size()), SearchOptions(), knn_ids.data(),
                   knn_values.data(), nullptr, io);
    EXPECT_EQ(ids, knn_ids);
    EXPECT_EQ(distances, knn_values);
}

TEST_F(IndexBrowserTest, ATreeThatMovedIsRefused) {
    const float point[2] = {0, 0};
    const float box[4] = {1, 2, 1, 2};
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* message;
    };
    // The rows share one index and run in this order. The rollback undoes the insertion and the
    // deletion before it, back to the commit in SetUp, and closing comes last because no browser
    // could start after it.
    const Case cases[] = {
        {"insertion", [&] { index->insert(9999, box); }, "t\\.tree changed while browsing; browse again"},
        {"deletion", [&] { index->erase(objects[0].id, objects[0].mbr.data()); }, "t\\.tree changed while browsing"},
        {"rollback", [&] { index->rollback(); }, "t\\.tree changed while browsing"},
        {"closing", [&] { index->close(); }, "t\\.tree was closed while browsing\n$"},
    };
    for (const Case& c : cases) {
        // A new browser for each row, as the one before it was left refused by its change.
        IndexBrowser browser(*index, point);
        int id = 0;
        float distance = 0;
        ASSERT_TRUE(browser.next(id, distance)) << c.what;
        std::vector<int> found;
        index->range(box, found);  // a query changes nothing
        ASSERT_TRUE(browser.next(id, distance)) << c.what;
        c.change();
        EXPECT_TRUE(throws_error([&] { browser.next(id, distance); }, ErrorKind::bad_argument, c.message)) << c.what;
    }
}

}  // namespace
}  // namespace quillon
