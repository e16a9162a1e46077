/*
 * Checks BlockFile against the bytes it leaves on disk: the block length at offset 0, the block
 * count at offset 4, the user header from offset 8 to the end of the first block, then data block
 * b at (b + 1) * length. Tests fill blocks with seeded patterns and compare both what the object
 * reads back and what a separate stream sees in the file. The fixture clears its path before and
 * after each test. Opening an existing file takes over its stored length, so the path must be
 * cleared again before a file of another length can be created there.
 */
#include "storage/block_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/report_lines.h"
#include "storage/coding.h"
#include "support/expect_error.h"

namespace quillon {
namespace {

// A per-test file name, so parallel test processes never share a file.
std::string temp_path(const std::string& tag) {
    // current_test_info() is null outside a running test, so this may be called from SetUp or a
    // test body but not from a static initialiser. The test name becomes part of the path, and
    // some expected messages below spell it out, so renaming such a test means changing its
    // pattern too.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "quillon_bf_" + std::to_string(getpid()) + "_" + info->name() + "_" + tag;
}

// Reads through its own stream, so while a BlockFile is still open this shows only what that
// object has already passed on to the system. A file that cannot be opened gives an empty vector,
// not an error.
std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Does no bounds check: the caller must know that four bytes exist at the offset.
int i32_at(const std::vector<unsigned char>& bytes, size_t offset) { return get_i32(bytes.data() + offset); }

// Block contents that differ in every byte position, so a block read from the
// wrong offset never passes for the right one.
std::vector<char> pattern(int length, int seed) {
    // The factors 7 and 31 are odd, so neighbouring bytes differ, and two seeds give different
    // bytes at every position unless they lie a multiple of 256 apart. Seed 0 starts 1, 8, 15 and
    // seed 1 starts 32, 39, 46, so even a block shifted by one byte is noticed.
    std::vector<char> data(length);
    for (int i = 0; i < length; i++) data[i] = static_cast<char>(seed * 31 + i * 7 + 1);
    return data;
}

// The buffer starts zeroed and a failed read is only an EXPECT, so the caller still gets a
// full-length vector to compare.
std::vector<char> read_back(BlockFile& f, int b) {
    std::vector<char> data(f.get_block_length());
    EXPECT_TRUE(f.read_block(data.data(), b));
    return data;
}

// A request for a block the file does not have fails without touching the file: the
// line on standard output, its line end on standard error.
void expect_illegal(const std::function<void()>& statement, const std::string& stdout_text) {
    EXPECT_TRUE(testing_support::throws_error(statement, ErrorKind::bad_argument, "^\n$", stdout_text));
}

class BlockFileTest : public ::testing::Test {
protected:
    // A file left by an aborted run would be opened with its old length and blocks instead of
    // being created, so it is removed first. Removing a missing file does no harm, and the result
    // is ignored.
    void SetUp() override {
        path = temp_path("file");
        std::remove(path.c_str());
    }
    void TearDown() override { std::remove(path.c_str()); }

    // A new file of `count` pattern blocks 0 .. count-1.
    void make_file(int count, int length) {
        // The object is destroyed on return, so callers open a file that is already closed. On a
        // path that still holds a file, the length would be ignored and the blocks added behind
        // the old ones.
        BlockFile f(path.c_str(), length);
        for (int i = 0; i < count; i++) f.append_block(pattern(length, i).data());
    }

    std::string path;
};

TEST_F(BlockFileTest, NewFileIsOneZeroedHeaderBlock) {
    ReportScope on_stdout(stdout);  // as the program prints it
    ::testing::internal::CaptureStdout();
    BlockFile f(path.c_str(), 1024);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "BlockFile Version 1.0\n");
    EXPECT_EQ(f.get_block_length(), 1024);
    EXPECT_EQ(f.get_block_count(), 0);
    EXPECT_STREQ(f.get_filename(), path.c_str());

    auto bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 1024u);
    EXPECT_EQ(i32_at(bytes, 0), 1024);
    EXPECT_EQ(i32_at(bytes, 4), 0);
    // Offset 8 is the first byte after the two stored integers.
    for (size_t i = 8; i < bytes.size(); i++) ASSERT_EQ(bytes[i], 0) << "offset " << i;
}

TEST_F(BlockFileTest, ReopeningUsesTheStoredBlockLength) {
    make_file(2, 256);
    // 0 would be refused for a new file, yet is fine here because the argument plays no part once
    // a file exists. Many tests below pass 0 for that reason.
    for (int argument : {0, 256, 4096}) {
        SCOPED_TRACE(argument);
        BlockFile f(path.c_str(), argument);
        EXPECT_EQ(f.get_block_length(), 256);
        EXPECT_EQ(f.get_block_count(), 2);
        EXPECT_EQ(read_back(f, 1), pattern(256, 1));
    }
    // Header block plus two data blocks, 768 bytes: reopening with 4096 has neither padded nor
    // rewritten the file.
    EXPECT_EQ(file_bytes(path).size(), 3u * 256);
}

TEST_F(BlockFileTest, AppendNumbersBlocksAndKeepsTheCountOnDisk) {
    const int len = 64;
    BlockFile f(path.c_str(), len);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(f.append_block(pattern(len, i).data()), i);
        EXPECT_EQ(f.get_block_count(), i + 1);
        // Reread after every append while f is still open, so the count must reach the file with
        // each block and not only on close. After the first append (i = 0) the file is 2 * 64 =
        // 128 bytes and block 0 fills bytes 64 to 127.
        auto bytes = file_bytes(path);
        ASSERT_EQ(bytes.size(), static_cast<size_t>((i + 2) * len));
        EXPECT_EQ(i32_at(bytes, 4), i + 1);
        EXPECT_EQ(std::vector<char>(bytes.begin() + (i + 1) * len, bytes.end()), pattern(len, i));
    }
}

// The order of the reads is the point, as each starts from where the last one left the stream.
// Block 0 covers bytes 32 to 63, so block 1 follows without a move; reading block 1 again must
// step back from 96 to 64.
TEST_F(BlockFileTest, LastBlockThenFirstBlockReadsRightData) {
    make_file(4, 32);
    BlockFile f(path.c_str(), 0);
    EXPECT_EQ(read_back(f, 3), pattern(32, 3));  // leaves the stream at the file start
    EXPECT_EQ(read_back(f, 0), pattern(32, 0));
    EXPECT_EQ(read_back(f, 1), pattern(32, 1));  // a zero-length move from block 0
    EXPECT_EQ(read_back(f, 1), pattern(32, 1));  // a move backwards
}

// Any mix of operations must keep the tracked position in step with the stream;
// a model of the file checks every read, and a reopen checks what reached the disk.
TEST_F(BlockFileTest, RandomOperationsMatchAModel) {
    const int len = 40;
    for (unsigned seed = 1; seed <= 8; seed++) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::remove(path.c_str());
        // The standard fixes the output of mt19937, and the choices below use plain remainders, so
        // a failing seed replays the same steps with any library.
        std::mt19937 rng(seed);
        std::vector<std::vector<char>> model;
        // A new file's user header is all zeros, so the model is right even if a header read comes
        // before the first header write.
        std::vector<char> header(len - 8, 0);
        int next_pattern = 100;
        {
            BlockFile f(path.c_str(), len);
            for (int step = 0; step < 300; step++) {
                // 0 and 1 read, 2 overwrites, 3 appends, 4 reads the header, 5 writes it, 6
                // deletes from the end.
                int op = static_cast<int>(rng() % 7);
                int n = static_cast<int>(model.size());
                // With no blocks there is nothing to read or overwrite, so those steps append
                // instead.
                if (n == 0 && op <= 2) op = 3;
                int b = n > 0 ? static_cast<int>(rng() % n) : 0;
                if (op <= 1) {
                    ASSERT_EQ(read_back(f, b), model[b]) << "step " << step << " read " << b;
                } else if (op == 2) {
                    model[b] = pattern(len, next_pattern++);
                    ASSERT_TRUE(f.write_block(model[b].data(), b));
                } else if (op == 3) {
                    model.push_back(pattern(len, next_pattern++));
                    ASSERT_EQ(f.append_block(model.back().data()), n);
                } else if (op == 4) {
                    std::vector<char> got(len - 8);
                    f.read_header(got.data());
                    ASSERT_EQ(got, header) << "step " << step;
                } else if (op == 5) {
                    header = pattern(len - 8, next_pattern++);
                    f.write_header(header.data());
                } else {
                    // k may exceed n when the file holds no block or one. The deletion must then
                    // return false and leave the count alone, which is why the model shrinks only
                    // if k <= n.
                    int k = static_cast<int>(rng() % 3);
                    ASSERT_EQ(f.delete_last_blocks(k), k <= n);
                    if (k <= n) model.resize(n - k);
                }
                ASSERT_EQ(f.get_block_count(), static_cast<int>(model.size()));
            }
        }
        // The writer's scope has ended, so this object knows only what is in the file.
        BlockFile f(path.c_str(), 0);
        ASSERT_EQ(f.get_block_count(), static_cast<int>(model.size()));
        for (int b = 0; b < f.get_block_count(); b++) EXPECT_EQ(read_back(f, b), model[b]) << "block " << b;
        std::vector<char> got(len - 8);
        f.read_header(got.data());
        EXPECT_EQ(got, header);
    }
}

TEST_F(BlockFileTest, DeleteLastBlocks) {
    struct Case {
        int k;
        bool ok;
        int remaining;
    };
    // Three blocks exist in each case. Asking for 4 is refused as a whole and drops none, while 0
    // is a valid request that changes nothing.
    const Case cases[] = {{3, true, 0}, {4, false, 3}, {1, true, 2}, {0, true, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        std::remove(path.c_str());
        make_file(3, 16);
        BlockFile f(path.c_str(), 0);
        EXPECT_EQ(f.delete_last_blocks(c.k), c.ok);
        EXPECT_EQ(f.get_block_count(), c.remaining);
        auto bytes = file_bytes(path);
        EXPECT_EQ(i32_at(bytes, 4), c.remaining);
        // Header plus three blocks of 16 bytes: deletion lowers the stored count but does not
        // shorten the file.
        EXPECT_EQ(bytes.size(), 4u * 16) << "the file keeps its length";
        for (int b = 0; b < c.remaining; b++) EXPECT_EQ(read_back(f, b), pattern(16, b));
    }
}

TEST_F(BlockFileTest, AppendAfterDeleteStandsAtItsOffset) {
    const int len = 16;
    make_file(3, len);
    {
        BlockFile f(path.c_str(), 0);
        // One block remains, so the next append gets number 1 and lands at bytes 32 to 47, over
        // the old block 1. The old block 2 stays behind it as unused bytes, which keeps the file
        // at 64.
        ASSERT_TRUE(f.delete_last_blocks(2));
        EXPECT_EQ(f.append_block(pattern(len, 9).data()), 1);
        EXPECT_EQ(read_back(f, 1), pattern(len, 9));
        EXPECT_EQ(read_back(f, 0), pattern(len, 0));
    }
    auto bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 4u * len) << "the dropped blocks are overwritten, not appended to";
    EXPECT_EQ(i32_at(bytes, 4), 2);
    EXPECT_EQ(std::vector<char>(bytes.begin() + 2 * len, bytes.begin() + 3 * len), pattern(len, 9));
    BlockFile f(path.c_str(), 0);
    EXPECT_EQ(f.get_block_count(), 2);
    EXPECT_EQ(read_back(f, 1), pattern(len, 9));
}

TEST_F(BlockFileTest, AppendingSeveralBlocksAtOnceEqualsAppendingThemOneByOne) {
    const int len = 32;
    // After blocks dropped by a deletion, then reading and writing at the new end.
    auto run = [&](const std::string& file, bool together) {
        std::remove(file.c_str());
        BlockFile f(file.c_str(), len);
        f.append_block(pattern(len, 0).data());
        f.append_block(pattern(len, 1).data());
        ASSERT_TRUE(f.delete_last_blocks(1));
        // The three blocks lie back to back in one buffer, the layout append_blocks is given; it
        // returns the number of the first block added, here 1 because one block survived the
        // deletion.
        std::vector<char> three;
        for (int i = 5; i < 8; i++) {
            std::vector<char> p = pattern(len, i);
            three.insert(three.end(), p.begin(), p.end());
        }
        if (together) {
            EXPECT_EQ(f.append_blocks(three.data(), 3), 1);
        } else {
            for (int i = 0; i < 3; i++) EXPECT_EQ(f.append_block(three.data() + i * len), 1 + i);
        }
        EXPECT_EQ(f.get_block_count(), 4);
        EXPECT_EQ(read_back(f, 3), pattern(len, 7));
        EXPECT_EQ(read_back(f, 1), pattern(len, 5));
        // An append and an overwrite after the reads show that both ways leave the object in a
        // state it can go on working from.
        EXPECT_EQ(f.append_block(pattern(len, 9).data()), 4);
        ASSERT_TRUE(f.write_block(pattern(len, 8).data(), 2));
    };
    const std::string other = temp_path("one_by_one");
    run(path, true);
    run(other, false);
    EXPECT_EQ(file_bytes(path), file_bytes(other));
    // Header plus blocks 0 to 4. This guards against two files that are equal only because both
    // runs stopped early.
    EXPECT_EQ(file_bytes(path).size(), 6u * len);
    // TearDown removes only the fixture's own path.
    std::remove(other.c_str());
}

TEST_F(BlockFileTest, HeaderWithoutDataBlocks) {
    const int len = 24;
    const auto header = pattern(len - 8, 5);
    {
        BlockFile f(path.c_str(), len);
        f.write_header(header.data());
        auto bytes = file_bytes(path);
        ASSERT_EQ(bytes.size(), static_cast<size_t>(len));
        EXPECT_EQ(i32_at(bytes, 0), len);
        EXPECT_EQ(i32_at(bytes, 4), 0);
        EXPECT_EQ(std::vector<char>(bytes.begin() + 8, bytes.end()), header);
        // The stream stands at the file start again: the first append must not
        // clobber the header.
        EXPECT_EQ(f.append_block(pattern(len, 1).data()), 0);
        EXPECT_EQ(read_back(f, 0), pattern(len, 1));
    }
    BlockFile f(path.c_str(), 0);
    std::vector<char> got(len - 8);
    f.read_header(got.data());
    EXPECT_EQ(got, header);
    EXPECT_EQ(read_back(f, 0), pattern(len, 1));  // first data block right after the header
}

// The smallest legal length leaves an empty user header area.
TEST_F(BlockFileTest, SmallestBlockLength) {
    {
        BlockFile f(path.c_str(), 8);
        EXPECT_EQ(f.append_block(pattern(8, 1).data()), 0);
        char none = 0;
        // The user header is 8 - 8 = 0 bytes long, so this must write nothing; the length and
        // count checked below would show any stray byte at the start of the file.
        f.write_header(&none);
    }
    auto bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(i32_at(bytes, 0), 8);
    EXPECT_EQ(i32_at(bytes, 4), 1);
    BlockFile f(path.c_str(), 0);
    EXPECT_EQ(read_back(f, 0), pattern(8, 1));
}

// A read-only file is read from its memory map: every block, and every view of it,
// equals what a writer reads from the same file with system calls, for files that end
// at their last block and files longer than their blocks (dropped blocks behind them).
TEST_F(BlockFileTest, MappedReaderReadsEveryBlockAsAWriterDoes) {
    struct Case {
        int length, count, dropped;
    };
    // {256, 7, 3} writes ten blocks and drops three: the file stays 11 * 256 = 2816 bytes long,
    // but the reader must report 7.
    for (const Case& c : {Case{8, 1, 0}, Case{128, 9, 0}, Case{256, 7, 3}, Case{1000, 5, 1}}) {
        SCOPED_TRACE(c.length);
        std::remove(path.c_str());
        make_file(c.count + c.dropped, c.length);
        std::vector<std::vector<char>> written;
        {
            BlockFile writer(path.c_str(), 0);
            ASSERT_TRUE(writer.delete_last_blocks(c.dropped));
            EXPECT_FALSE(writer.is_mapped());
            for (int b = 0; b < c.count; b++) written.push_back(read_back(writer, b));
        }
        FileOptions o;
        o.read_only = true;
        BlockFile reader(path.c_str(), 0, o);
        EXPECT_TRUE(reader.is_mapped());
        ASSERT_EQ(reader.get_block_count(), c.count);
        // Stays zero unless a view is copied into it, since every pattern contains nonzero bytes.
        std::vector<char> fallback(c.length, 0);
        for (int b = c.count - 1; b >= 0; b--) {
            SCOPED_TRACE(b);
            EXPECT_EQ(read_back(reader, b), written[b]);
            EXPECT_EQ(written[b], pattern(c.length, b));
            const char* view = reader.read_block_view(fallback.data(), b);
            EXPECT_EQ(std::vector<char>(view, view + c.length), written[b]);
        }
        EXPECT_EQ(fallback, std::vector<char>(c.length, 0)) << "a mapped view copies nothing";
        // The first number past the end. Where blocks were dropped, its bytes are still in the
        // file, so the limit has to come from the stored count and not from the file size.
        const std::string line = "Requested block " + std::to_string(c.count) + " is illegal.";
        expect_illegal([&] { reader.read_block_view(fallback.data(), c.count); }, line);
        expect_illegal([&] { reader.read_block_view(fallback.data(), -1); }, "Requested block -1 is illegal.");
    }
}

// An empty tree file (a header block and no data blocks) is mapped too and has no block to read.
TEST_F(BlockFileTest, MappedReaderOfAFileWithoutBlocks) {
    { BlockFile f(path.c_str(), 64); }
    FileOptions o;
    o.read_only = true;
    BlockFile reader(path.c_str(), 0, o);
    EXPECT_EQ(reader.get_block_count(), 0);
    std::vector<char> buf(64);
    expect_illegal([&] { reader.read_block(buf.data(), 0); }, "Requested block 0 is illegal.");
}

// Same fixture under a second suite name, so the failure cases can be selected on their own with a
// test filter.
class BlockFileFailureTest : public BlockFileTest {};

TEST_F(BlockFileFailureTest, IllegalBlockNumbers) {
    const int len = 16;
    make_file(3, len);
    BlockFile f(path.c_str(), 0);
    std::vector<char> buf(len, 'q');
    // 3 equals the count and is the first illegal number; the others lie further out on either
    // side.
    for (int b : {3, -1, 4, INT_MIN}) {
        SCOPED_TRACE(b);
        const std::string line = "Requested block " + std::to_string(b) + " is illegal.";
        expect_illegal([&] { f.read_block(buf.data(), b); }, line);
        expect_illegal([&] { f.write_block(buf.data(), b); }, line);
    }
    // The refused writes have not reached the last block, and the object still reads correctly
    // after the errors.
    EXPECT_EQ(read_back(f, 2), pattern(len, 2));
}

// The largest block number is illegal like any other beyond the count; deciding
// that must not overflow.
TEST_F(BlockFileFailureTest, LargestBlockNumberIsIllegal) {
    make_file(1, 16);
    BlockFile f(path.c_str(), 0);
    std::vector<char> buf(16);
    expect_illegal([&] { f.read_block(buf.data(), INT_MAX); }, "Requested block 2147483647 is illegal.");
}

// A file shorter than its blocks is refused when it is opened, so no read of a block
// that is not whole is ever attempted; a longer one (dropped blocks) is fine.
TEST_F(BlockFileFailureTest, TruncatedFileIsRefusedWhenOpened) {
    const int len = 32;
    const long whole = 4 * len;  // header block and three blocks
    // A whole block missing, half a block, a single byte, everything after the header block, and
    // everything after the two integers: 96, 112, 127, 32 and 8 bytes. The stored count stays 3,
    // so 128 are needed each time.
    for (long size : {whole - len, whole - len / 2, whole - 1, static_cast<long>(len), 8L}) {
        SCOPED_TRACE(size);
        // The file cut short in the previous round would be refused when make_file opened it.
        std::remove(path.c_str());
        make_file(3, len);
        ASSERT_EQ(::truncate(path.c_str(), size), 0);
        FileOptions read_only;
        read_only.read_only = true;
        for (const FileOptions& o : {FileOptions(), read_only}) {  // a reader maps only a checked file
            SCOPED_TRACE(o.read_only);
            EXPECT_TRUE(testing_support::throws_error(
                [&] { BlockFile(path.c_str(), 0, o); }, ErrorKind::corrupt_file,
                "^BlockFile: .*quillon_bf_[0-9]+_TruncatedFileIsRefusedWhenOpened_file is truncated \\(3 blocks of "
                "32 bytes need 128 bytes, the file has " +
                    std::to_string(size) + "\\)\n$"));
        }
        EXPECT_EQ(file_bytes(path).size(), static_cast<size_t>(size)) << "the file is left as it is";
    }
    std::remove(path.c_str());
    make_file(3, len);
    // 144 bytes: the surplus need not be a whole number of blocks.
    ASSERT_EQ(::truncate(path.c_str(), whole + len / 2), 0);
    BlockFile longer(path.c_str(), 0);
    EXPECT_EQ(read_back(longer, 2), pattern(len, 2));
}

TEST_F(BlockFileFailureTest, BlockLengthBelowEightAtCreation) {
    // These lengths matter only because no file exists at the path; an existing file would be
    // opened and the argument ignored.
    for (int len : {7, 0, -16}) {
        SCOPED_TRACE(len);
        // The specified text, then the file and the reason in English.
        EXPECT_TRUE(testing_support::throws_error(
            [&] { BlockFile(path.c_str(), len); }, ErrorKind::bad_argument,
            "^BlockFile::BlockFile: Blocks zu kurz\ncannot create tree file " + path + ": block length " +
                std::to_string(len) + " is below 8 bytes \\(no file of that name exists to open\\)\n$"));
        EXPECT_TRUE(file_bytes(path).empty()) << "no file is created";
    }
}

TEST_F(BlockFileFailureTest, FileThatCannotBeCreated) {
    // The parent directory does not exist, so creation fails in the system call, whose error text
    // ends the message.
    const std::string missing = ::testing::TempDir() + "quillon_no_such_dir/tree";
    EXPECT_TRUE(testing_support::throws_error([&] { BlockFile(missing.c_str(), 64); }, ErrorKind::io_failure,
                                              "^BlockFile::new_file: Schreibfehler\ncannot create tree file " +
                                                  missing + ": No such file or directory\n$"));
}

TEST_F(BlockFileFailureTest, ExistingFileThatIsNoBlockFile) {
    struct Case {
        std::vector<unsigned char> prefix;
        std::string message;
    };
    auto prefix = [](int length, int count) {
        std::vector<unsigned char> p(8);
        put_i32(p.data(), length);
        put_i32(p.data() + 4, count);
        return p;
    };
    // Each prefix breaks one rule. 65537 is one above the largest length allowed, the count of -1
    // comes with a legal length so that only the count can be at fault, and the last file ends
    // before the eight bytes are complete.
    const Case cases[] = {
        {prefix(7, 0), "is not a block file \\(stored block length 7\\)"},
        {prefix(0, 0), "is not a block file \\(stored block length 0\\)"},
        {prefix(-1024, 3), "is not a block file \\(stored block length -1024\\)"},
        {prefix(65537, 0), "is not a block file \\(stored block length 65537 exceeds the maximum of 65536\\)"},
        {prefix(64, -1), "is corrupt \\(negative block count -1\\)"},
        {{1, 2, 3}, "file too short for a block file prefix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        {
            // Truncating replaces the previous case's bytes, so the path needs no removal between
            // rounds.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(c.prefix.data()), static_cast<std::streamsize>(c.prefix.size()));
        }
        // The argument 64 is legal, so the refusal must come from the stored bytes. The optional
        // colon lets one pattern fit messages that run on from the file name and those set off
        // from it.
        EXPECT_TRUE(testing_support::throws_error(
            [&] { BlockFile(path.c_str(), 64); }, ErrorKind::corrupt_file,
            "^BlockFile: .*quillon_bf_[0-9]+_ExistingFileThatIsNoBlockFile_file:? " + c.message + "\n$"));
    }
}

}  // namespace
}  // namespace quillon
