// The bulk build from a text data-set file, and refusal of damaged tree files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "common/report_lines.h"
#include "rtree/atomic_build.h"
#include "storage/coding.h"
#include "storage/file_io.h"
#include "text/build_progress.h"
#include "tree_fixture.h"

namespace quillon {
namespace {

using namespace testing_support;

// Text data files written by records() are bulk-built into trees inside a scratch folder, and the
// stored result is reopened to check its counts and structure. The build tests vary the layout of
// the text, spoil a record, or make disk calls fail, and state what must be left on disk. The
// later tests store a tree with built_tree(), overwrite bytes or cut the file, and expect
// open_and_scan() to throw. A tree must be closed or destroyed before its file is read back, which
// explains the inner scopes.
std::string records(int n, const char* sep = "\n") {
    std::ostringstream out;
    // A record is an identifier followed by low and high x, then low and high y, so i = 1 gives "1
    // 1 1.5 2 3". The low value stays below the high one for each i.
    for (int i = 1; i <= n; i++) out << i << ' ' << i << ' ' << i + 0.5 << ' ' << 2 * i << ' ' << 2 * i + 1 << sep;
    return out.str();
}

// Moves the cursor back over the previous progress text, so that the next one is printed on top of
// it.
std::string backspaces() { return std::string(79, '\b'); }

// The program's progress text through the build's callback, between the lines the
// program prints around it.
TEST(RTreeBuild, ProgressEveryHundredRecordsThenALineEnd) {
    ReportScope on_stdout(stdout);
    // A report is due at each full hundred: 250 records give two, at 100 and 200, while 99 and 0
    // give none. The line end comes in all three cases, so the statistics line starts on a line of
    // its own.
    struct Case {
        int n;
        std::string progress;
    } cases[] = {
        {250, backspaces() + "inserting object 100" + backspaces() + "inserting object 200" + "\n"},
        {99, "\n"},
        {0, "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        ScratchDir dir;
        write_file(dir.file("data"), records(c.n));
        ::testing::internal::CaptureStdout();
        {
            RTree tree(dir.file("data").c_str(), dir.file("t").c_str(), 1024, nullptr, 2, TreeOptions(),
                       print_build_progress);
            EXPECT_EQ(tree.data_count, c.n);
            EXPECT_EQ(root_node_of(tree), nullptr);  // resident and idle
        }
        // The capture ends after the inner scope has destroyed the tree, because the statistics
        // line is part of the expected text. It ends before the file is reopened, so that the
        // second tree's output stays out of the comparison.
        std::string out = ::testing::internal::GetCapturedStdout();
        RTree reopened(dir.file("t").c_str(), nullptr);
        // The node counts are taken from the reopened file, so the test need not know how the
        // build splits its nodes, and the printed counts are compared with the stored ones.
        std::string stats = "This R-Tree contains " + std::to_string(reopened.internal_node_count) + " internal, " +
                            std::to_string(reopened.data_node_count) + " data nodes and " + std::to_string(c.n) +
                            " data\n";
        EXPECT_EQ(out, "BlockFile Version 1.0\n" + c.progress + stats);
    }
}

TEST(RTreeBuild, LayoutOfTheTextDoesNotMatter) {
    ScratchDir dir;
    std::string one_per_line = records(300);
    std::string several_per_line = records(300, " ");  // one long line, no final line end
    std::string spread = records(300, "\n\n\t");
    // Drops the final line end, so the last record is ended by the end of the file alone.
    std::string last_without_end = one_per_line.substr(0, one_per_line.size() - 1);
    int i = 0;
    std::vector<std::vector<unsigned char>> files;
    for (const std::string& text : {one_per_line, several_per_line, spread, last_without_end}) {
        std::string data = dir.file("d" + std::to_string(i)), tree = dir.file("t" + std::to_string(i));
        write_file(data, text);
        { RTree t(data.c_str(), tree.c_str(), 512, nullptr, 2); }
        // The tree above was destroyed at its closing brace, so these are the bytes of the
        // finished file.
        files.push_back(file_bytes(tree));
        i++;
    }
    // Equal bytes mean more than equal contents: the same records in the same order produced the
    // same splits and the same block numbers.
    for (size_t k = 1; k < files.size(); k++) EXPECT_EQ(files[k], files[0]) << k;
    // t3 comes from the text without a final line end, so a count of 300 shows that its last
    // record was not dropped.
    RTree t(dir.file("t3").c_str(), nullptr);
    EXPECT_EQ(t.data_count, 300);
    EXPECT_EQ(checked(t), "");
}

TEST(RTreeBuild, EmptyAndWhiteSpaceOnlyFilesGiveAnEmptyTree) {
    for (const char* text : {"", "  \n\n\t \n"}) {
        ScratchDir dir;
        write_file(dir.file("data"), text);
        { RTree t(dir.file("data").c_str(), dir.file("t").c_str(), 1024, nullptr, 2); }
        RTree t(dir.file("t").c_str(), nullptr);
        EXPECT_EQ(t.data_count, 0);
        // An empty tree still owns one node, a data node without entries that serves as its root.
        EXPECT_EQ(t.data_node_count, 1);
        EXPECT_TRUE(t.root_is_data_node);
    }
}

TEST(RTreeBuildFailureTest, MalformedRecordStopsWithItsNumberAndKeepsTheRecordsBefore) {
    struct Case {
        const char* name;
        std::string text;
        // The number of good records before the bad one, which also fixes the number in the
        // message. For "word", two records are kept and the message names record 3; the good
        // record after it must not be read.
        int kept;
    } cases[] = {
        {"word", records(2) + "3 1 2 x 4\n" + records(1), 2},
        {"cut short", records(150) + "151 1 2 3", 150},
        {"bad id", records(4) + "five 1 2 3 4\n", 4},
        // fscanf took 1.5 and .3 here, shifting the record's coordinates by one
        {"two numbers run together", records(2) + "3 1.5.3 2 4\n" + records(1), 2},
        {"identifier beyond 32 bits", records(3) + "4294967297 1 2 3 4\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.file("data"), c.text);
        std::string data = dir.file("data"), tree = dir.file("t");
        EXPECT_TRUE(throws_error([&] { RTree(data.c_str(), tree.c_str(), 1024, nullptr, 2); },
                                 ErrorKind::corrupt_file,
                                 "^Malformed record " + std::to_string(c.kept + 1) + " in data file .*: .*; the tree "
                                 "keeps the " + std::to_string(c.kept) + " records before it\n$"));
        // The constructor threw, so the caller got no tree object. The kept records can be seen
        // only by opening the file, which must therefore have been completed before the error left
        // the constructor.
        RTree t(tree.c_str(), nullptr);
        EXPECT_EQ(t.data_count, c.kept);
        EXPECT_EQ(checked(t), "");
    }
}

TEST(RTreeBuildFailureTest, MissingDataFileLeavesAValidEmptyTree) {
    // A folder opens but cannot be read: it is no data file either, not an empty one.
    for (const char* name : {"missing", "folder"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        std::string tree = dir.file("t"), data = dir.file(name);
        if (std::string(name) == "folder") {
            ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        }
        EXPECT_TRUE(throws_error([&] { RTree(data.c_str(), tree.c_str(), 1024, nullptr, 2); }, ErrorKind::io_failure,
                                 "^Cannot open R-Tree text file$"));
        // Unlike build_tree_file() in the next test, this constructor works on the target name
        // itself, so a failure leaves a tree file that opens.
        RTree t(tree.c_str(), nullptr);
        EXPECT_EQ(t.data_count, 0);
        EXPECT_EQ(t.data_node_count, 1);
    }
}

// A build grows under a temporary name; every failure names the tree asked for, never
// the temporary file, and leaves nothing behind: no temporary file, no journal, and the
// target as it was (missing, or the old tree). Each step that changes the disk fails
// in turn, until the build gets through.
TEST(RTreeBuildFailureTest, FailuresNameTheTreeAndLeaveNothingBehind) {
    for (bool over_old : {false, true}) {
        SCOPED_TRACE(over_old ? "over an old tree" : "no tree before");
        ScratchDir dir;
        write_file(dir.file("data"), records(400));
        const std::string data = dir.file("data"), tree = dir.file("t");
        std::vector<unsigned char> old_tree;
        if (over_old) {
            write_file(dir.file("old"), records(30));
            // The old tree has 30 records and the new one 400, so the two cannot be mistaken for
            // each other.
            build_tree_file(dir.file("old").c_str(), tree.c_str(), 256, nullptr, 2)->close();
            // The folder is left with "data" and "t" alone, which keeps the listing taken below
            // simple.
            std::remove(dir.file("old").c_str());
            old_tree = file_bytes(tree);
        }
        auto names = [&] {
            std::set<std::string> found;
            for (const auto& e : std::filesystem::directory_iterator(dir.path())) found.insert(e.path().filename());
            return found;
        };
        const std::set<std::string> before = names();
        int failures = 0;
        // Round n makes the nth counted call fail with a full disk. The loop has no end condition
        // of its own: it leaves by the break once n exceeds the number of calls a whole build
        // makes.
        for (long long n = 1;; n++) {
            ASSERT_LT(n, 5000) << "the build never got through";
            fail_nth_call(n, ENOSPC);
            try {
                // Closing belongs inside the try block, since its writes can fail as well.
                build_tree_file(data.c_str(), tree.c_str(), 256, nullptr, 2)->close();
                fail_nth_call(0, 0);
                break;
            } catch (const Error& e) {
                // The injected failure is switched off first, because the checks below use the
                // disk themselves.
                fail_nth_call(0, 0);
                failures++;
                const std::string text = e.what();
                EXPECT_EQ(e.kind(), ErrorKind::io_failure) << text;
                EXPECT_EQ(text.find(".build-"), std::string::npos) << text;
                EXPECT_NE(text.find(tree), std::string::npos) << text;
                // Only the folder's sync after the rename comes too late to keep the old state.
                const bool in_place = text.find("the new file is in place") != std::string::npos;
                std::set<std::string> expected = before;
                // With an old tree "t" is already in the set and this changes nothing; without one
                // the new file is an extra name.
                if (in_place) expected.insert("t");
                ASSERT_EQ(names(), expected) << "after call " << n << ": " << text;
                if (in_place) {
                    EXPECT_EQ(RTree(tree.c_str(), nullptr).data_count, 400);
                    // The new tree has replaced the starting state, so it is put back: no file, or
                    // the old bytes. Otherwise the next round would be compared with a state that
                    // no longer exists.
                    std::remove(tree.c_str());
                    if (over_old) write_file(tree, std::string(old_tree.begin(), old_tree.end()));
                } else if (over_old) {
                    ASSERT_EQ(file_bytes(tree), old_tree) << "after call " << n;
                }
            }
        }
        // If the injection had no effect, the first round would succeed and the loop would have
        // checked nothing.
        EXPECT_GT(failures, 3);
        RTree built(tree.c_str(), nullptr);
        EXPECT_EQ(built.data_count, 400);
    }
}

// A small stored tree whose bytes the cases below damage.
std::string built_tree(const ScratchDir& dir, int n) {
    std::string path = dir.file("t");
    // This tree is destroyed on return, so the caller gets the path of a completed file.
    RTree t(path.c_str(), 256, nullptr, 2);
    insert_all(t, random_objects(9, n, 2));
    return path;
}

void patch(const std::string& path, long offset, const std::vector<unsigned char>& bytes) {
    // Mode "rb+" keeps the existing contents, and the write replaces bytes in place, so the file's
    // length does not change.
    std::FILE* f = std::fopen(path.c_str(), "rb+");
    ASSERT_NE(f, nullptr);
    std::fseek(f, offset, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::vector<unsigned char> i32(int v) {
    std::vector<unsigned char> b(4);
    // The storage code's own encoder is used, so the patched number has the byte order the file is
    // read with.
    put_i32(b.data(), v);
    return b;
}

// Opens a stored tree and reads every node with a window query over everything.
void open_and_scan(const std::string& path) {
    // Damage to a node may stay unnoticed until the node is read, so opening alone would not reach
    // each of the damaged places.
    RTree t(path.c_str(), nullptr);
    float all[4] = {0, 2000, 0, 2000};
    OrderedLinList list;
    t.range_query(all, &list);
}

TEST(RTreeOpenFailureTest, DamagedHeadersAndNodesAreRefused) {
    struct Case {
        const char* name;
        long offset;  // -1: the root block's count, -2: the root block's level byte
        std::vector<unsigned char> bytes;
        const char* message;
    } cases[] = {
        {"dimension 0", 8, i32(0), "not a valid tree file \\(dimension below 1\\)"},
        {"huge dimension", 8, i32(1000), "unsupported node capacity"},
        {"root outside", 25, i32(99999), "root block outside the file"},
        {"negative count", 12, i32(-3), "negative or impossible counts"},
        {"entry count above capacity", -1, i32(500), "block [0-9]+ is corrupt: node claims 500 entries"},
        {"negative entry count", -1, i32(-1), "node claims -1 entries"},
        {"root level against the flag", -2, {0}, "root level does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string path = built_tree(dir, 400);
        std::vector<unsigned char> bytes = file_bytes(path);
        long root = get_i32(&bytes[25]);
        // The header takes the first 256 bytes, so block r starts at (r + 1) * 256, with one level
        // byte followed by the entry count. A root in block 3 has its level at 1024 and its count
        // at 1025. Level 0 contradicts the header, as 400 objects do not fit into one such block.
        long offset = c.offset == -1 ? (root + 1) * 256 + 1 : c.offset == -2 ? (root + 1) * 256 : c.offset;
        patch(path, offset, c.bytes);
        EXPECT_TRUE(throws_error([&] { open_and_scan(path); }, ErrorKind::corrupt_file, c.message));
    }
}

TEST(RTreeOpenFailureTest, ChildOfTheWrongLevelIsRefused) {
    ScratchDir dir;
    std::string path = built_tree(dir, 400);
    std::vector<unsigned char> bytes = file_bytes(path);
    long root = get_i32(&bytes[25]);
    // Skips the root's level byte and count, 5 bytes, and the four coordinates of its first entry,
    // 16 bytes, to reach the child's block number.
    int child = get_i32(&bytes[(root + 1) * 256 + 5 + 16]);
    // The level byte alone changes; the child's count and entries stay valid, so it is the
    // comparison with the parent's level that has to refuse it.
    patch(path, (child + 1) * 256, {9});
    EXPECT_TRUE(throws_error([&] { open_and_scan(path); }, ErrorKind::corrupt_file,
                             "node of level 9 below a node of level"));
}

TEST(RTreeOpenFailureTest, TruncatedTreeFileIsRefused) {
    ScratchDir dir;
    std::string path = built_tree(dir, 400);
    std::vector<unsigned char> bytes = file_bytes(path);
    // 300 bytes are more than one block of 256, so the cut takes the last block and reaches into
    // the one before it, while the header still counts both.
    bytes.resize(bytes.size() - 300);
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    EXPECT_TRUE(throws_error([&] { open_and_scan(path); }, ErrorKind::corrupt_file, " is truncated \\("));
}

TEST(RTreeOpenFailureTest, MissingTreeFile) {
    ScratchDir dir;
    std::string path = dir.file("none");
    // This constructor is given no block length, so a missing file is treated as a request to
    // create one with length 0. That makes it a bad argument instead of an input or output
    // failure.
    EXPECT_TRUE(throws_error([&] { RTree(path.c_str(), nullptr); }, ErrorKind::bad_argument,
                             "^BlockFile::BlockFile: Blocks zu kurz\ncannot create tree file " + path +
                                 ": block length 0 is below 8 bytes \\(no file of that name exists to open\\)\n$"));
}

}  // namespace
}  // namespace quillon
