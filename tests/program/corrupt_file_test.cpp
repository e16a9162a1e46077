// A small stored tree damaged in one way per row, put through every way of using it:
// the library's opening, the window query, the k-nearest searches of each discipline,
// insertion, deletion and `check`. Damage a read can see is refused by every one of
// them, with the file (and for a node, the block) named, exit status 1 and the file
// unchanged. Damage no read can see (a block reached twice, a cover that is not its
// child's) is reported by `check`, and insert and delete refuse to change such a tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "rtree/entry.h"
#include "rtree/rt_node.h"
#include "rtree/rtree.h"
#include "storage/block_file.h"
#include "storage/coding.h"
#include "support/expect_error.h"
#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/stored_tree.h"
#include "support/text_files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::throws_error;
using testing_support::write_file;

constexpr int kLen = 256;
constexpr int kObjects = 150;

// Where things are in the fixture: the root R (level 2), its first two children A and B
// (level 1), and D, the data node that is A's first child.
struct Layout {
    int blocks = 0;
    int capacity = 0;
    int root = 0;
    int a = 0;
    int b = 0;
    int d = 0;
};

std::size_t block_at(int block) { return static_cast<std::size_t>(block + 1) * kLen; }
std::size_t entry_at(int block, int i) {
    return block_at(block) + RTNode::kHeaderSize + static_cast<std::size_t>(i) * Entry::size_for(2);
}
std::size_t child_at(int block, int i) { return entry_at(block, i) + 8 * 2; }

unsigned char* at(std::string& bytes, std::size_t offset) { return reinterpret_cast<unsigned char*>(&bytes[offset]); }
int i32(const std::string& bytes, std::size_t offset) {
    return get_i32(reinterpret_cast<const unsigned char*>(bytes.data() + offset));
}

using Text = std::function<std::string(const Layout&)>;

struct Row {
    const char* damage;
    std::function<void(std::string&, const Layout&)> apply;
    // Damage a read can see: the library's opening refuses it (open_refused) or the
    // nodes' reads do; failure is what the refusals say after the file's name.
    bool seen_by_reads;
    bool open_refused;
    Text failure;
    // What check lists first, when it reports the damage rather than failing on it; the
    // same text is why insert and delete refuse the tree. Null: check fails as a read does.
    Text check_problem = nullptr;
};

class CorruptFileTest : public testing_support::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        if (HasFatalFailure()) return;
        const std::string whole = dir + "/whole";
        testing_support::store_stride_tree(whole, kLen, kObjects, 3.0f);
        good = read_file(whole);
        lay.blocks = i32(good, BlockFile::kBlockCountOffset);
        lay.capacity = node_capacity(kLen, 2);
        lay.root = get_i32(reinterpret_cast<const unsigned char*>(good.data()) + BlockFile::kPrefixSize +
                           TreeHeader::kRootOffset);
        ASSERT_EQ(good[block_at(lay.root)], 2) << "the fixture's root is at level 2";
        lay.a = i32(good, child_at(lay.root, 0));
        lay.b = i32(good, child_at(lay.root, 1));
        lay.d = i32(good, child_at(lay.a, 0));
        ASSERT_EQ(good[block_at(lay.d)], 0);
        write_file(dir + "/windows", "1 -1 2000 -1 2000\n");
        write_file(dir + "/points", "1 500 500\n");
        write_file(dir + "/more", "9001 1 2 1 2\n9002 600 601 700 701\n");
        // The first objects stored, so a deletion has something to find.
        write_file(dir + "/some", "1 37 40 91 94\n2 74 77 182 185\n");
    }

    // The program in the test's folder; standard input from the file `input`.
    Outcome run(const std::string& args, const std::string& input = "/dev/null") {
        return testing_support::run_program(args, {dir, "", input});
    }

    std::string good;
    Layout lay;
};

void set_i32(std::string& bytes, std::size_t offset, int v) { put_i32(at(bytes, offset), v); }

TEST_F(CorruptFileTest, EveryUseRefusesOrReportsEachKindOfDamage) {
    const std::string bl = std::to_string(kLen);
    const std::vector<Row> rows = {
        {"cut at a block boundary", [](std::string& f, const Layout&) { f.resize(f.size() - kLen); }, true, true,
         [](const Layout& l) { return "truncated \\(" + std::to_string(l.blocks) + " blocks of 256 bytes"; }},
        {"cut in the middle of a block", [](std::string& f, const Layout&) { f.resize(f.size() - kLen / 2); }, true,
         true, [](const Layout& l) { return "truncated \\(" + std::to_string(l.blocks) + " blocks of 256 bytes"; }},
        {"stored block count beyond the file",
         [](std::string& f, const Layout& l) { set_i32(f, BlockFile::kBlockCountOffset, l.blocks + 1); }, true, true,
         [](const Layout& l) { return "truncated \\(" + std::to_string(l.blocks + 1) + " blocks of 256 bytes"; }},
        {"stored block length below 8", [](std::string& f, const Layout&) { set_i32(f, 0, 4); }, true, true,
         [](const Layout&) { return std::string("stored block length 4"); }},
        {"stored block length too short for the tree header", [](std::string& f, const Layout&) { set_i32(f, 0, 16); },
         true, true, [](const Layout&) { return std::string("(stored )?block length 16"); }},
        {"stored block length not matching the file", [](std::string& f, const Layout&) { set_i32(f, 0, 2 * kLen); },
         true, true, [](const Layout& l) { return "truncated \\(" + std::to_string(l.blocks) + " blocks of 512 bytes"; }},
        {"dimension 0",
         [](std::string& f, const Layout&) { set_i32(f, BlockFile::kPrefixSize + TreeHeader::kDimensionOffset, 0); },
         true, true, [](const Layout&) { return std::string("dimension (below 1|0)"); }},
        {"dimension huge",
         [](std::string& f, const Layout&) {
             set_i32(f, BlockFile::kPrefixSize + TreeHeader::kDimensionOffset, 1 << 30);
         },
         true, true, [](const Layout&) { return std::string("(node capacity|dimension 1073741824)"); }},
        {"root outside the file",
         [](std::string& f, const Layout& l) {
             set_i32(f, BlockFile::kPrefixSize + TreeHeader::kRootOffset, l.blocks + 3);
         },
         true, true, [](const Layout&) { return std::string("root block"); }},
        {"header counting more nodes than the file has blocks",
         [](std::string& f, const Layout&) {
             set_i32(f, BlockFile::kPrefixSize + TreeHeader::kDataNodeCountOffset, 2147483647);
         },
         true, true, [](const Layout&) { return std::string("more nodes than the file has blocks"); }},
        {"header counting more objects than the data nodes hold",
         [](std::string& f, const Layout& l) {
             const int nodes = i32(f, BlockFile::kPrefixSize + TreeHeader::kDataNodeCountOffset);
             set_i32(f, BlockFile::kPrefixSize + TreeHeader::kDataCountOffset, nodes * l.capacity + 1);
         },
         true, true, [](const Layout&) { return std::string("more objects than its data nodes can hold"); }},
        {"node count above capacity",
         [](std::string& f, const Layout& l) { set_i32(f, block_at(l.d) + RTNode::kCountOffset, l.capacity + 1); },
         true, false,
         [](const Layout& l) {
             return "block " + std::to_string(l.d) + " is corrupt: node claims " + std::to_string(l.capacity + 1) +
                    " entries, capacity is " + std::to_string(l.capacity);
         }},
        {"negative node count",
         [](std::string& f, const Layout& l) { set_i32(f, block_at(l.d) + RTNode::kCountOffset, -1); }, true, false,
         [](const Layout& l) { return "block " + std::to_string(l.d) + " is corrupt: node claims -1 entries"; }},
        {"directory node without entries",
         [](std::string& f, const Layout& l) { set_i32(f, block_at(l.a) + RTNode::kCountOffset, 0); }, true, false,
         [](const Layout& l) { return "block " + std::to_string(l.a) + " is corrupt: directory node without entries"; }},
        {"level that does not fit its parent", [](std::string& f, const Layout& l) { f[block_at(l.a)] = 2; }, true,
         false,
         [](const Layout& l) {
             return "block " + std::to_string(l.a) + " is corrupt: node of level 2 (below a node of level 2 \\(parent "
                    "block " + std::to_string(l.root) + "\\)|where level 1 belongs)";
         },
         [](const Layout& l) {
             return "block " + std::to_string(l.a) + " has level 2 below block " + std::to_string(l.root) +
                    " \\(level 2\\)";
         }},
        {"child number outside the file",
         [](std::string& f, const Layout& l) { set_i32(f, child_at(l.a, 0), l.blocks + 5); }, true, false,
         [](const Layout& l) {
             return "block " + std::to_string(l.a) + " is corrupt: entry 0 points to block " +
                    std::to_string(l.blocks + 5) + ", outside the file's " + std::to_string(l.blocks) + " blocks";
         }},
        {"child number pointing at the header", [](std::string& f, const Layout& l) { set_i32(f, child_at(l.a, 0), -1); },
         true, false,
         [](const Layout& l) {
             return "block " + std::to_string(l.a) + " is corrupt: entry 0 points to block -1, outside the file";
         }},
        {"child number pointing back up",
         [](std::string& f, const Layout& l) { set_i32(f, child_at(l.a, 0), l.root); }, true, false,
         [](const Layout& l) {
             return "block " + std::to_string(l.root) + " is corrupt: node of level 2 (below a node of level 1 " +
                    "\\(parent block " + std::to_string(l.a) + "\\)|where level 0 belongs)";
         },
         [](const Layout& l) {
             return "block " + std::to_string(l.a) + " \\(level 1\\): entry 0 points to block " +
                    std::to_string(l.root) + ", which is reached twice";
         }},
        {"directory entry reaching a block already reached",
         [](std::string& f, const Layout& l) { set_i32(f, child_at(l.b, 0), l.d); }, false, false, nullptr,
         [](const Layout& l) {
             return "block " + std::to_string(l.b) + " \\(level 1\\): entry 0 points to block " + std::to_string(l.d) +
                    ", which is reached twice";
         }},
        {"cover that does not contain its child",
         [](std::string& f, const Layout& l) {
             // The root's entry for A loses the upper part of its first dimension.
             const float low = get_f32(at(f, entry_at(l.root, 0)));
             put_f32(at(f, entry_at(l.root, 0) + 4), low);
         },
         false, false, nullptr,
         [](const Layout& l) {
             return "block " + std::to_string(l.root) + " \\(level 2\\): entry 0 is not the exact cover of block " +
                    std::to_string(l.a);
         }},
    };

    const std::string t = dir + "/t";
    struct Use {
        const char* name;
        std::string args;
        bool changes;  // insert and delete
    } uses[] = {
        {"window query", "range t windows", false},
        {"best-first k-nearest", "knn t points --k 1000", false},
        {"depth-first k-nearest", "knn t points --k 1000 --search df", false},
        {"memory-bounded k-nearest", "knn t points --k 1000 --search hb", false},
        {"insertion", "insert t more", true},
        {"deletion", "delete t some", true},
        {"check", "check t", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.damage);
        std::string damaged = good;
        row.apply(damaged, lay);
        ASSERT_NE(damaged, good);
        const std::string failure = row.failure != nullptr ? row.failure(lay) : std::string();

        write_file(t, damaged);
        if (row.open_refused) {
            EXPECT_TRUE(throws_error([&] { RTree tree(t.c_str(), nullptr); }, ErrorKind::corrupt_file,
                                     t + ":? .*" + failure));
        } else {
            EXPECT_NO_THROW({
                RTree tree(t.c_str(), nullptr);
                tree.mark_failed();  // released without writing
            });
        }
        EXPECT_EQ(read_file(t), damaged) << "opening";

        for (const Use& use : uses) {
            SCOPED_TRACE(use.name);
            write_file(t, damaged);
            const Outcome o = run(use.args);
            EXPECT_EQ(read_file(t), damaged) << "the file changed";
            const bool is_check = use.args.rfind("check", 0) == 0;
            if (row.check_problem != nullptr && use.changes) {
                EXPECT_EQ(o.status, 1) << o.err;
                EXPECT_TRUE(std::regex_search(o.err, std::regex("tree file t is damaged: " + row.check_problem(lay) +
                                                                    " \\([0-9]+ problem\\(s\\); quillon check t "
                                                                    "lists them\\); nothing was changed",
                                                                std::regex::extended)))
                    << o.err;
                EXPECT_EQ(o.out, "");
            } else if (row.check_problem != nullptr && is_check) {
                EXPECT_EQ(o.status, 1) << o.err;
                EXPECT_TRUE(std::regex_search(
                    o.out, std::regex("^status\tdetail\nproblem\t" + row.check_problem(lay) + "\n", std::regex::extended)))
                    << o.out;
            } else if (row.seen_by_reads) {
                EXPECT_EQ(o.status, 1) << o.err;
                EXPECT_TRUE(std::regex_search(o.err, std::regex("(tree file )?t:? .*" + failure, std::regex::extended)))
                    << o.err;
            } else {
                EXPECT_EQ(o.status, 0) << "a read that cannot see the damage answers: " << o.err;
            }
        }
    }
}

// Bytes the tree does not read (the header area past its record, bytes past the last
// block) are no damage, and no run that only reads may change them: the file stays byte
// for byte as it was.
TEST_F(CorruptFileTest, ReadOnlyRunsNeverWrite) {
    std::string tree = good;
    for (int i = BlockFile::kPrefixSize + TreeHeader::kRecordSize; i < kLen; i += 7) tree[i] = '\xab';
    tree += std::string(100, '\x5c');
    write_file(dir + "/t", tree);
    write_file(dir + "/session", "LOAD\nt\n256\n4\ny\nQRYSNGL\n0\n500\n0\n500\nNNSNGL\n5\n5\nFREE\nEXIT\ny\n");
    for (const char* args : {"range t windows --ids", "knn t points --k 7", "knn t points --k 7 --search df",
                             "knn t points --k 7 --search hb", "check t", "stats t", "shell"}) {
        SCOPED_TRACE(args);
        const Outcome o = run(args, std::string(args) == "shell" ? dir + "/session" : "/dev/null");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(read_file(dir + "/t"), tree);
    }
}

// The check that insert and delete run first is what refuses the unseen damage: skipped,
// the change goes ahead and the damage stays.
TEST_F(CorruptFileTest, NoCheckSkipsTheStructuralCheck) {
    std::string damaged = good;
    set_i32(damaged, child_at(lay.b, 0), lay.d);
    write_file(dir + "/t", damaged);
    const Outcome o = run("insert t more --no-check");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "records\tdata_count\n2\t152\n");
    EXPECT_EQ(run("check t").status, 1);
    write_file(dir + "/t", good);
    EXPECT_EQ(run("delete t some --no-check").out, "records\tremoved\tnot_found\n2\t2\t0\n");
    EXPECT_EQ(run("check t").status, 0);
}

}  // namespace
}  // namespace quillon
