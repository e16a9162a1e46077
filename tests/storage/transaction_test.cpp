// Transactions, locks and read-only opening of block files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/block_file.h"
#include "storage/file_io.h"
#include "storage/journal.h"
#include "support/expect_error.h"
#include "transaction_files.h"

namespace quillon {
namespace {

using testing_support::exists;
using testing_support::file_bytes;
using testing_support::journalled;
using testing_support::pattern;
using testing_support::read_only;
using testing_support::throws_error;

std::string temp_path(const std::string& tag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "quillon_tx_" + std::to_string(getpid()) + "_" + info->name() + "_" + tag;
}

constexpr int L = 128;

// The changes a transaction may make, each a script run on an open file of 5 blocks.
struct Script {
    const char* name;
    std::function<void(BlockFile&)> run;
};

const Script kScripts[] = {
    {"overwrite", [](BlockFile& f) { f.write_block(pattern(L, 50).data(), 1); }},
    {"overwrite twice", [](BlockFile& f) {
         f.write_block(pattern(L, 51).data(), 4);
         f.write_block(pattern(L, 52).data(), 4);
     }},
    {"append", [](BlockFile& f) {
         for (int i = 0; i < 3; i++) f.append_block(pattern(L, 60 + i).data());
     }},
    {"append then overwrite the new block", [](BlockFile& f) {
         int b = f.append_block(pattern(L, 70).data());
         f.write_block(pattern(L, 71).data(), b);
     }},
    {"header", [](BlockFile& f) {
         std::vector<char> area(L - 8, 'h');
         f.write_header(area.data());
     }},
    {"drop, then append over a dropped block", [](BlockFile& f) {
         f.delete_last_blocks(2);
         f.append_block(pattern(L, 80).data());
     }},
    {"everything", [](BlockFile& f) {
         f.write_block(pattern(L, 90).data(), 0);
         std::vector<char> area(L - 8, 'x');
         f.write_header(area.data());
         f.delete_last_blocks(1);
         f.append_block(pattern(L, 91).data());
         f.append_block(pattern(L, 92).data());
         f.write_block(pattern(L, 93).data(), 2);
     }},
    {"read, then overwrite what was read and more", [](BlockFile& f) {
         std::vector<char> block(L);
         f.read_block(block.data(), 3);
         f.read_block(block.data(), 1);
         f.write_block(pattern(L, 94).data(), 1);
         f.write_block(pattern(L, 95).data(), 2);
         f.read_block(block.data(), 3);
     }},
};

class TransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = temp_path("file");
        journal = Journal::path_for(path);
        remove_files();
        BlockFile f(path.c_str(), L);
        for (int i = 0; i < 5; i++) f.append_block(pattern(L, i).data());
        before = file_bytes(path);
    }
    void TearDown() override {
        remove_files();
        fail_nth_write(0, 0);
    }
    void remove_files() {
        std::remove(path.c_str());
        std::remove(journal.c_str());
    }
    void restore() {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
        std::remove(journal.c_str());
    }
    // The bytes the script gives without any journal.
    std::string plain_result(const Script& s) {
        restore();
        {
            BlockFile f(path.c_str(), 0);
            s.run(f);
        }
        std::string after = file_bytes(path);
        restore();
        return after;
    }

    std::string path;
    std::string journal;
    std::string before;
};

TEST_F(TransactionTest, RollbackRestoresEveryByteAndCommitKeepsTheChanges) {
    for (const Script& s : kScripts) {
        SCOPED_TRACE(s.name);
        const std::string after = plain_result(s);
        ASSERT_NE(after, before);
        BlockFile f(path.c_str(), 0, journalled());
        s.run(f);
        EXPECT_EQ(file_bytes(path), after) << "the changes reach the file at once";
        EXPECT_TRUE(exists(journal));
        f.rollback();
        EXPECT_EQ(file_bytes(path), before);
        EXPECT_FALSE(exists(journal));
        EXPECT_EQ(f.get_block_count(), 5);
        std::vector<char> block(L);
        f.read_block(block.data(), 4);
        EXPECT_EQ(block, pattern(L, 4));

        s.run(f);  // the next transaction
        f.commit();
        EXPECT_EQ(file_bytes(path), after);
        EXPECT_FALSE(exists(journal));
        f.rollback();  // nothing since the commit
        EXPECT_EQ(file_bytes(path), after);
        restore();
    }
}

// A process that stops inside a transaction leaves its journal; whoever opens the
// file next, writer or reader, puts the file back first and says so.
TEST_F(TransactionTest, JournalOfAStoppedProcessIsRolledBackAtTheNextOpening) {
    for (bool reader : {false, true}) {
        for (const Script& s : kScripts) {
            SCOPED_TRACE(std::string(s.name) + (reader ? ", opened read-only" : ", opened for update"));
            EXPECT_EXIT(
                {
                    BlockFile f(path.c_str(), 0, journalled());
                    s.run(f);
                    std::_Exit(0);  // no commit, no destructor
                },
                ::testing::ExitedWithCode(0), "");
            ASSERT_TRUE(exists(journal));
            ::testing::internal::CaptureStderr();
            {
                BlockFile f(path.c_str(), 0, reader ? read_only() : journalled());
                EXPECT_EQ(f.get_block_count(), 5);
            }
            EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                      "BlockFile: " + path + ": rolled back an unfinished transaction (" + journal + ")\n");
            EXPECT_EQ(file_bytes(path), before);
            EXPECT_FALSE(exists(journal));
            restore();
        }
    }
}

// The tail of a journal that was being written when the process stopped: a record cut
// short or with a bad checksum, or a header not yet whole (nothing was overwritten then,
// and the line says so rather than claim a rollback).
TEST_F(TransactionTest, TornJournalTailIsIgnored) {
    struct Case {
        const char* name;
        bool keep_records;
        std::string tail;
        const char* line;
    };
    const std::string garbage_record = std::string(4, '\0') + std::string(L + 4, 'g');
    const std::string restored = ": rolled back an unfinished transaction (";
    const std::string nothing = ": removed the journal of an unfinished transaction that had changed nothing (";
    const Case cases[] = {
        {"record cut short", true, std::string(L / 2, 'z'), restored.c_str()},
        {"record with a bad checksum", true, garbage_record, restored.c_str()},
        {"header cut short", false, "QJOURN", nothing.c_str()},
        {"header never written (zeros)", false, std::string(Journal::kHeaderSize + L, '\0'), nothing.c_str()},
        {"no byte at all", false, "", nothing.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.keep_records) {
            EXPECT_EXIT(
                {
                    BlockFile f(path.c_str(), 0, journalled());
                    kScripts[6].run(f);
                    std::_Exit(0);
                },
                ::testing::ExitedWithCode(0), "");
            std::ofstream(journal, std::ios::binary | std::ios::app) << c.tail;
        } else {
            std::ofstream(journal, std::ios::binary) << c.tail;
        }
        ::testing::internal::CaptureStderr();
        { BlockFile f(path.c_str(), 0, journalled()); }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BlockFile: " + path + c.line + journal + ")\n");
        EXPECT_EQ(file_bytes(path), before);
        EXPECT_FALSE(exists(journal));
        restore();
    }
}

// Only blocks that existed at the start are saved, each once; appended blocks never.
TEST_F(TransactionTest, JournalHoldsEachOriginalBlockOnce) {
    struct Case {
        int script;
        int records;
    };
    // A block read is saved when it is read, whether or not it is overwritten later.
    const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 4}, {7, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kScripts[c.script].name);
        BlockFile f(path.c_str(), 0, journalled());
        kScripts[c.script].run(f);
        EXPECT_EQ(file_bytes(journal).size(), static_cast<size_t>(Journal::kHeaderSize + c.records * (L + 8)));
        f.rollback();
    }
}

// Reads that keep no originals (a look before the first change) leave the
// journal to what is overwritten, and an overwrite of a block read that way still saves
// its original first: the rollback puts it back.
TEST_F(TransactionTest, ReadsThatKeepNoOriginalsStillRollBack) {
    BlockFile f(path.c_str(), 0, journalled());
    std::vector<char> block(L);
    f.keep_originals_when_read(false);
    for (int b = 0; b < 5; b++) f.read_block(block.data(), b);
    f.keep_originals_when_read(true);
    EXPECT_FALSE(exists(journal) && file_bytes(journal).size() > static_cast<size_t>(Journal::kHeaderSize))
        << "nothing read was kept";
    f.write_block(pattern(L, 9).data(), 2);
    EXPECT_EQ(file_bytes(journal).size(), static_cast<size_t>(Journal::kHeaderSize + (L + 8)));
    f.rollback();
    EXPECT_EQ(file_bytes(path), before);
}

// A write that fails at any point of a transaction, in the journal or in the file,
// names the file, the block and the reason; after a rollback, in the same process or
// by the next opening, the file is as before.
TEST_F(TransactionTest, FailedWriteAnywhereLeavesTheFileAsBefore) {
    for (const Script* script : {&kScripts[6], &kScripts[7]}) {
        const Script& s = *script;
        SCOPED_TRACE(s.name);
        long long writes = 0;
        {
            BlockFile f(path.c_str(), 0, journalled());
            const long long start = write_calls();
            s.run(f);
            f.commit();
            writes = write_calls() - start;
        }
        restore();
        ASSERT_GT(writes, 3);
        for (bool reopen : {false, true}) {
            for (long long n = 1; n <= writes; n++) {
                SCOPED_TRACE("failing write " + std::to_string(n) + (reopen ? ", rolled back by the next opening" : ""));
                {
                    BlockFile f(path.c_str(), 0, journalled());
                    fail_nth_write(n, ENOSPC);
                    EXPECT_TRUE(throws_error(
                        [&] {
                            s.run(f);
                            f.commit();
                        },
                        ErrorKind::io_failure,
                        "^(BlockFile: " + path + "|Journal: " + journal + "): .*: No space left on device\n$"));
                    fail_nth_write(0, 0);
                    if (!reopen) {
                        f.rollback();
                        EXPECT_EQ(file_bytes(path), before);
                        EXPECT_FALSE(exists(journal));
                    }
                }
                { BlockFile f(path.c_str(), 0, journalled()); }
                EXPECT_EQ(file_bytes(path), before);
                EXPECT_FALSE(exists(journal));
            }
        }
    }
}

TEST_F(TransactionTest, FailedBlockWriteNamesTheBlock) {
    BlockFile f(path.c_str(), 0, journalled());
    f.write_block(pattern(L, 7).data(), 3);  // saves block 3, writes it
    fail_nth_write(1, ENOSPC);
    EXPECT_TRUE(throws_error([&] { f.write_block(pattern(L, 8).data(), 3); }, ErrorKind::io_failure,
                             "^BlockFile: " + path + ": cannot write \\(block 3\\): No space left on device\n$"));
}

TEST_F(TransactionTest, LocksKeepWritersApartFromEveryoneElse) {
    struct Case {
        bool first_reads;
        bool second_reads;
    };
    const Case cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first_reads ? "reader" : "writer") + " then " +
                     (c.second_reads ? "reader" : "writer"));
        BlockFile first(path.c_str(), 0, c.first_reads ? read_only() : journalled());
        if (c.first_reads && c.second_reads) {
            BlockFile second(path.c_str(), 0, read_only());
            EXPECT_EQ(second.get_block_count(), 5);
        } else {
            EXPECT_TRUE(throws_error([&] { BlockFile(path.c_str(), 0, c.second_reads ? read_only() : journalled()); },
                                     ErrorKind::io_failure, "^tree file " + path + " is in use by another process\n$"));
        }
    }
    EXPECT_EQ(file_bytes(path), before);
}

TEST_F(TransactionTest, ReadOnlyFileIsReadAndNeverWritten) {
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    {
        BlockFile f(path.c_str(), 0, read_only());
        EXPECT_TRUE(f.is_read_only());
        std::vector<char> block(L);
        f.read_block(block.data(), 2);
        EXPECT_EQ(block, pattern(L, 2));
        const std::vector<std::pair<const char*, std::function<void()>>> writes = {
            {"block 1", [&] { f.write_block(block.data(), 1); }},
            {"block 5", [&] { f.append_block(block.data()); }},
            {"header", [&] { f.write_header(block.data()); }},
        };
        for (const auto& w : writes) {
            SCOPED_TRACE(w.first);
            EXPECT_TRUE(throws_error(w.second, ErrorKind::bad_argument,
                                     "^BlockFile: " + path + ": opened read-only, cannot write.*\n$"));
        }
        f.commit();
        f.rollback();
    }
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
}

TEST_F(TransactionTest, MissingFileIsNotCreatedForReading) {
    const std::string missing = temp_path("missing");
    EXPECT_TRUE(throws_error([&] { BlockFile(missing.c_str(), L, read_only()); }, ErrorKind::io_failure,
                             "^BlockFile: " + missing + ": cannot open: No such file or directory\n$"));
    EXPECT_FALSE(exists(missing));
}

TEST_F(TransactionTest, BlockLengthAboveTheMaximumIsRefused) {
    const std::string fresh = temp_path("fresh");
    std::remove(fresh.c_str());
    EXPECT_TRUE(throws_error([&] { BlockFile(fresh.c_str(), kMaxBlockLength + 1); }, ErrorKind::bad_argument,
                             "^BlockFile: " + fresh + ": block length 65537 exceeds the maximum of 65536 bytes\n$"));
    EXPECT_FALSE(exists(fresh));
    { BlockFile f(fresh.c_str(), kMaxBlockLength); }
    EXPECT_EQ(file_bytes(fresh).size(), static_cast<size_t>(kMaxBlockLength));
    std::remove(fresh.c_str());
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

FileOptions holding(std::size_t blocks) {
    FileOptions o = journalled();
    o.hold_bytes = blocks * L;
    return o;
}

// A new file nobody sees before its first commit (a build's temporary file) keeps no
// journal in that transaction, whatever it holds: its bytes at each commit are those of
// a file with a journal, a rollback before the commit returns it to the header block it
// was created with, and from the first commit on its changes are journalled as usual.
TEST(UnseenFileTest, NoJournalBeforeTheFirstCommitAndTheSameBytes) {
    auto script = [](BlockFile& f) {
        for (int i = 0; i < 8; i++) f.append_block(pattern(L, 10 + i).data());
        f.write_block(pattern(L, 30).data(), 2);
        std::vector<char> area(L - 8, 'u');
        f.write_header(area.data());
        f.delete_last_blocks(2);
        f.append_block(pattern(L, 31).data());
        f.write_block(pattern(L, 32).data(), 6);
    };
    const std::string reference = temp_path("reference");
    std::remove(reference.c_str());
    {
        FileOptions o = journalled();
        o.create_new = true;
        BlockFile f(reference.c_str(), L, o);
        script(f);
        f.commit();
    }
    const std::string expected = file_bytes(reference);
    std::remove(reference.c_str());
    std::string created(L, '\0');
    created[0] = static_cast<char>(L);

    for (std::size_t budget : {std::size_t{0}, std::size_t{3}, std::size_t{1000}}) {
        SCOPED_TRACE("holding " + std::to_string(budget) + " blocks");
        const std::string path = temp_path("unseen");
        const std::string journal = Journal::path_for(path);
        std::remove(path.c_str());
        FileOptions o = holding(budget);
        o.create_new = true;
        o.unseen_until_commit = true;
        {
            BlockFile f(path.c_str(), L, o);
            script(f);
            EXPECT_FALSE(exists(journal));
            f.rollback();
            EXPECT_EQ(file_bytes(path), created);
            EXPECT_EQ(f.get_block_count(), 0);
            script(f);
            EXPECT_FALSE(exists(journal));
            f.commit();
            EXPECT_EQ(file_bytes(path), expected);
            EXPECT_FALSE(exists(journal));

            f.write_block(pattern(L, 40).data(), 0);
            f.append_block(pattern(L, 41).data());
            if (budget == 0) {
                EXPECT_TRUE(exists(journal)) << "the second transaction has a journal";
            }
            f.rollback();
            EXPECT_EQ(file_bytes(path), expected);
            EXPECT_FALSE(exists(journal));
            f.write_block(pattern(L, 42).data(), 1);
        }
        // Left uncommitted, the second transaction is undone by the next opening.
        { BlockFile reopened(path.c_str(), 0, journalled()); }
        EXPECT_EQ(file_bytes(path), expected);
        std::remove(path.c_str());
        std::remove(journal.c_str());
    }
}

// Blocks held in memory between commits: the same random run of writes, appends, reads,
// drops, commits and rollbacks on a file that holds none, on one whose budget is spent
// over and over (3 blocks) and on one that holds everything. Every read agrees, every
// commit leaves the three files byte-identical, and before a commit a file that holds
// everything has written nothing of the transaction (its bytes are the last commit's),
// unless blocks were dropped: the held ones are written first, as the file keeps the
// bytes of dropped blocks.
TEST(HeldBlocksTest, HoldingChangesNoByteOfAnyCommitAndWritesNothingBeforeIt) {
    const std::size_t budgets[] = {0, 3, 1000};
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<BlockFile>> files;
    for (std::size_t budget : budgets) {
        paths.push_back(temp_path(std::to_string(budget)));
        std::remove(paths.back().c_str());
        std::remove(Journal::path_for(paths.back()).c_str());
        files.emplace_back(new BlockFile(paths.back().c_str(), L, holding(budget)));
    }
    std::mt19937 rng(5);
    std::string committed = file_bytes(paths[2]);
    std::vector<char> got(L);
    bool dropped = false;
    for (int step = 0; step < 1000; step++) {
        const int count = files[0]->get_block_count();
        const unsigned op = rng() % 100;
        const int b = count > 0 ? static_cast<int>(rng() % count) : 0;
        // Half the writes store what the block holds: no byte may change for them.
        std::vector<char> data = pattern(L, static_cast<int>(rng() % 50));
        if (count > 0 && op < 50 && rng() % 2 == 0) files[0]->read_block(data.data(), b);
        SCOPED_TRACE("step " + std::to_string(step) + ", op " + std::to_string(op));
        for (auto& f : files) {
            if (op < 50 && count > 0) {
                f->write_block(data.data(), b);
            } else if (op < 70 || count == 0) {
                f->append_block(data.data());
            } else if (op < 85) {
                std::vector<char> expected(L);
                files[0]->read_block(expected.data(), b);
                f->read_block(got.data(), b);
                ASSERT_EQ(got, expected);
            } else if (op < 88) {
                f->delete_last_blocks(count > 2 ? 2 : 0);
            } else if (op < 96) {
                f->commit();
            } else {
                f->rollback();
            }
            ASSERT_EQ(f->get_block_count(), files[0]->get_block_count());
        }
        if (op >= 85 && op < 88) dropped = true;
        if (op >= 88) {  // a commit or a rollback
            committed = file_bytes(paths[0]);
            for (const std::string& p : paths) ASSERT_EQ(file_bytes(p), committed) << p;
        }
        if (op >= 88) dropped = false;
        if (!dropped) {
            ASSERT_EQ(file_bytes(paths[2]), committed) << "a held block reached the file before commit";
        }
    }
    files.clear();
    for (const std::string& p : paths) {
        std::remove(p.c_str());
        std::remove(Journal::path_for(p).c_str());
    }
}

}  // namespace
}  // namespace quillon
