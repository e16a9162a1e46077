// The program's reading of a partitioned index's folder: the partition checksum on
// known texts, the manifest's refusals, each with what it says, and a check that goes
// on past a partition too damaged to walk.
#include "modes/partitioned_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "modes/json_value.h"
#include "modes/sha256.h"
#include "rtree/tree_header.h"
#include "storage/block_file.h"
#include "storage/coding.h"
#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/text_files.h"

namespace quillon {
namespace tool {
namespace {

using testing_support::ScratchDir;

// Replaces the file with exactly these bytes. The ASSERT leaves only this function, so the calling
// test goes on after a failed open.
void write_file(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// The lengths are chosen around the 64-byte blocks of SHA-256. A million bytes fill exactly 15625
// of them, so the padding needs a block of its own, and the text is long enough to show faults in
// carrying state from block to block.
TEST(PartitionChecksumTest, KnownDigests) {
    ScratchDir dir;
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first block
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        write_file(dir.file("f"), c.text);
        std::string hex, reason;
        ASSERT_TRUE(file_sha256(dir.file("f"), hex, reason)) << reason;
        // Reports the length, as the longest text would flood the output.
        EXPECT_EQ(hex, c.digest) << c.text.size() << " bytes";
    }
    std::string hex, reason;
    // For a file that cannot be opened, the reason is the system's own text, without the path.
    EXPECT_FALSE(file_sha256(dir.file("missing"), hex, reason));
    EXPECT_EQ(reason, "No such file or directory");
}

TEST(JsonValueTest, ReadsTheGrammarAndSaysWhereItBreaks) {
    JsonValue v;
    // The raw string passes the backslashes through, so the escapes are decoded by the parser and
    // not by the compiler.
    ASSERT_EQ(parse_json(R"( {"a": [1, -2.5e1, true, null, "x\"\u00e9\ud83d\ude00"], "b": {}} )", v), "");
    const JsonValue* a = v.find("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->items.size(), 5u);
    EXPECT_TRUE(a->items[0].is_integer());
    EXPECT_EQ(a->items[1].value, -25.0);
    EXPECT_TRUE(a->items[2].flag);
    EXPECT_EQ(a->items[3].kind, JsonValue::null_value);
    EXPECT_EQ(a->items[4].string, "x\"\xc3\xa9\xf0\x9f\x98\x80");
    // Positions count bytes from 0, after any blanks: in {"a" 1} the 1 that stands where a colon
    // belongs is byte 5. Input that ends too early is reported at its length. Of the 100 brackets,
    // 64 are accepted, and the position is the one after the 65th.
    const struct {
        std::string text;
        const char* problem;
    } bad[] = {
        {"", "at byte 0: expected a value, found the end"},
        {"{\"a\" 1}", "at byte 5: expected ':'"},
        {"[1, 2", "at byte 5: expected ',' or ']'"},
        {"[1] x", "at byte 4: unexpected text after the document"},
        {"\"abc", "at byte 4: a string without its closing quote"},
        {"1e999", "at byte 5: a number out of range"},
        {std::string(100, '['), "at byte 65: nested deeper than 64 levels"},
    };
    // The pointer a leads into v, which is parsed into again here, so it must not be used from
    // this point on.
    for (const auto& c : bad) EXPECT_EQ(parse_json(c.text, v), c.problem) << c.text;
}

TEST(PartitionedFolderTest, RefusesAManifestThatDoesNotAddUp) {
    ScratchDir dir;
    PartitionedFolder index;
    EXPECT_EQ(read_partitioned_folder(dir.path(), index),
              "no manifest.json: not a partitioned index, or its build did not finish");
    // A valid beginning that stops before the list of partitions. Each case adds the list and the
    // closing brace, so the partitions are the only thing wrong in it.
    const std::string head = R"({"format": "quillon-partitioned-index", "version": 1, "dimension": 2,
        "block_length": 1024, "method": "str", "count": 5, "partitions": )";
    const struct {
        std::string text;
        const char* problem;
    } cases[] = {
        {"{", "manifest.json is not valid JSON: at byte 1: expected a member name"},
        {R"({"format": "other"})", "manifest.json is not the manifest of a partitioned index"},
        {R"({"format": "quillon-partitioned-index", "version": 2})",
         "manifest.json: a format version this quillon does not read"},
        {head + "[]}", "manifest.json: no list of partitions"},
        {head + R"([{"file": "part-00001.tree", "count": 5, "bytes": 1, "sha256": ""}]})",
         "manifest.json: partition 0 is not listed as part-00000.tree"},
        {head + R"([{"file": "part-00000.tree", "count": -1, "bytes": 1, "sha256": ""}]})",
         "manifest.json: partition part-00000.tree: a bad count, length or checksum"},
        {head + R"([{"file": "part-00000.tree", "count": 4, "bytes": 1, "sha256": ""}]})",
         "manifest.json: the partitions hold 4 objects, the index says 5"},
    };
    for (const auto& c : cases) {
        write_file(dir.file("manifest.json"), c.text);
        EXPECT_EQ(read_partitioned_folder(dir.path(), index), c.problem) << c.text;
    }
    // No tree file exists in this folder and "ab" is no full checksum, yet the manifest is
    // accepted: reading it does not compare the partitions with their files. The nulls in "tile"
    // are accepted too.
    write_file(dir.file("manifest.json"), head + R"([{"file": "part-00000.tree", "count": 5, "bytes": 9,
        "sha256": "ab", "tile": [null, 1, null, null], "cover": [0, 1, 0, 1]}]})");
    ASSERT_EQ(read_partitioned_folder(dir.path(), index), "");
    // The same index went through all the refusals above, so a count of one also shows that
    // nothing of them was kept.
    ASSERT_EQ(index.partitions.size(), 1u);
    EXPECT_EQ(index.partitions[0].bytes, 9);
    EXPECT_EQ(index.dimension, 2);
}

// A partition whose nodes cannot be read is one problem row; the next partition is
// still checked, and the damaged one's tree is left as a failed tree is, without the
// statistics line a closed tree prints.
TEST(PartitionedFolderTest, CheckGoesOnPastAPartitionTooDamagedToWalk) {
    ScratchDir dir;
    std::string data;
    for (int i = 1; i <= 300; i++) {
        // 37 and 91 share no factor with 1000, so the 300 positions are all different while the
        // data stays fixed. The first record is 1 37 39 91 93.
        const int x = (i * 37) % 1000, y = (i * 91) % 1000;
        data += std::to_string(i) + " " + std::to_string(x) + " " + std::to_string(x + 2) + " " + std::to_string(y) +
                " " + std::to_string(y + 2) + "\n";
    }
    write_file(dir.file("d.txt"), data);
    std::string partitions;
    // Both partitions are built from the same file and hold 300 objects each; only the first is
    // then damaged.
    for (int p = 0; p < 2; p++) {
        const std::string name = "part-0000" + std::to_string(p) + ".tree";
        const auto built = testing_support::run_program("build " + dir.file("d.txt") + " " + dir.file(name));
        ASSERT_EQ(built.status, 0) << built.err;
        if (p == 0) {
            // Every node but the root claims more entries than a node holds.
            std::string bytes = testing_support::read_file(dir.file(name));
            // Has to be the block length the build uses when none is given, since the offsets
            // below are computed from it.
            const int length = 1024;
            // The root's block number is read from the tree header, which follows the block file's
            // prefix. The root stays intact so that the walk can start and fails only at a node
            // below it.
            const int root =
                get_i32(reinterpret_cast<const unsigned char*>(bytes.data()) + BlockFile::kPrefixSize + TreeHeader::kRootOffset);
            // The file's first block is not a node, so node b starts at (b + 1) * 1024. Its entry
            // count is the 32-bit number from byte 1 of the node; for block 0 that is byte 1025 of
            // the file.
            const int blocks = static_cast<int>(bytes.size()) / length - 1;
            ASSERT_GT(blocks, 2);
            for (int b = 0; b < blocks; b++)
                if (b != root) put_i32(reinterpret_cast<unsigned char*>(&bytes[static_cast<std::size_t>(b + 1) * length + 1]), 999);
            write_file(dir.file(name), bytes);
        }
        std::string sum, reason;
        // Taken after the damage, so that length and checksum in the manifest agree with the file
        // and the problem has to come from walking the tree.
        ASSERT_TRUE(file_sha256(dir.file(name), sum, reason)) << reason;
        partitions += std::string(p == 0 ? "" : ", ") + R"({"file": ")" + name + R"(", "count": 300, "bytes": )" +
                      std::to_string(testing_support::read_file(dir.file(name)).size()) + R"(, "sha256": ")" + sum +
                      R"(", "tile": [null, null, null, null], "cover": [0, 1000, 0, 1000]})";
    }
    // The count must be the sum of the partitions, 2 * 300, or the manifest itself would be
    // refused.
    write_file(dir.file("manifest.json"), R"({"format": "quillon-partitioned-index", "version": 1, "dimension": 2,
        "block_length": 1024, "method": "str", "count": 600, "partitions": [)" + partitions + "]}");

    const auto checked = testing_support::run_program("check " + dir.path() + " --verbose");
    // One bad partition fails the whole check, even though the other is reported as ok.
    EXPECT_EQ(checked.status, 1) << checked.err;
    EXPECT_NE(checked.out.find("problem\tpart-00000.tree: RTree: "), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("is corrupt: node claims 999 entries, capacity is 50\n"), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("ok\tpart-00001.tree: height 2, data_count 300, data_nodes"), std::string::npos)
        << checked.out;
    // Comparing rfind at position 0 with 0 tests how the text begins. Two opening lines in a row
    // mean that the first tree printed no statistics before the second was opened.
    EXPECT_EQ(checked.err.rfind("BlockFile Version 1.0\nBlockFile Version 1.0\n"
                                "This R-Tree contains 1 internal, ", 0),
              0u)
        << checked.err;
    // The first and last occurrence are the same, so the line appears once; that it appears at all
    // follows from the expectation before.
    EXPECT_EQ(checked.err.find("This R-Tree contains"), checked.err.rfind("This R-Tree contains")) << checked.err;
}

}  // namespace
}  // namespace tool
}  // namespace quillon
