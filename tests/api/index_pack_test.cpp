// Index::pack: only a new, empty tree, every box and the fill checked before anything is
// written.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "quillon/index.h"
#include "rtree/tree_fixture.h"
#include "support/expect_error.h"
#include "support/index_options.h"

namespace quillon {
namespace {

using testing_support::ScratchDir;
using testing_support::throws_error;

// Sends refused packs at an empty tree, confirms after each that it still holds nothing, then
// packs one box and expects a second pack to be turned away. The order matters: the first
// successful pack ends the state in which the other refusals can be told apart from the one for a
// tree with objects.
TEST(IndexPackTest, PacksOnlyANewTreeAndChecksEveryBoxFirst) {
    ScratchDir dir;
    std::unique_ptr<Index> index = Index::create(dir.file("p.tree"), 2, new_tree(128, 0));
    const int ids[2] = {1, 2};
    // Box 0 is valid; box 1 has low 3 above high 2 in dimension 0. A count of 2 therefore gives
    // the bad input and a count of 1 the good.
    const float boxes[8] = {0, 1, 0, 1, 3, 2, 0, 1};
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"bad box", [&] { index->pack(ids, boxes, 2, PackMethod::str, 1.0); },
         "^box 1: low exceeds high in dimension 0; nothing was packed\n$"},
        {"fill 0", [&] { index->pack(ids, boxes, 1, PackMethod::str, 0.0); }, "^fill 0 is outside \\(0, 1]\n$"},
        {"method name", [&] { pack_method_named("rtree"); }, "^unknown packing 'rtree': str or hilbert\n$"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(throws_error(c.call, ErrorKind::bad_argument, c.message)) << c.what;
        EXPECT_EQ(index->data_count(), 0) << c.what;
    }
    index->pack(ids, boxes, 1, PackMethod::hilbert, 1.0);
    EXPECT_EQ(index->data_count(), 1);
    EXPECT_TRUE(index->check().empty());
    EXPECT_TRUE(throws_error([&] { index->pack(ids, boxes, 1, PackMethod::str, 1.0); }, ErrorKind::bad_argument,
                             "p\\.tree holds objects; only a new, empty tree can be packed\n$"));
}

}  // namespace
}  // namespace quillon
