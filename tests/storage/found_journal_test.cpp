// Journals found beside a file, and the edges of a transaction: a journal is applied
// only to the file it was written for; stale, planted and damaged ones never change a
// byte; a failure at any step of a commit or of a rollback loses nothing; names that
// are symlinks, files replaced while a writer waited, and builds that meet another
// creator.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "storage/block_file.h"
#include "storage/coding.h"
#include "storage/file_io.h"
#include "storage/file_replacement.h"
#include "storage/journal.h"
#include "support/expect_error.h"
#include "support/scratch_dir.h"
#include "transaction_files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing_support::exists;
using testing_support::file_bytes;
using testing_support::journalled;
using testing_support::pattern;
using testing_support::read_only;
using testing_support::throws_error;

constexpr int L = 128;

// Rewrites the file in place: the same inode, as a careless copy would.
void rewrite(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The journal's own checksum, to craft records and headers that pass it.
std::uint32_t fnv(const std::string& bytes, std::size_t from, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = from; i < from + n; i++) {
        h ^= static_cast<unsigned char>(bytes[i]);
        h *= 16777619u;
    }
    return h;
}

void put_i32_at(std::string& bytes, std::size_t at, std::int64_t v) {
    unsigned char b[4];
    put_i32(b, static_cast<std::int32_t>(v));
    bytes.replace(at, 4, reinterpret_cast<const char*>(b), 4);
}

void put_i64_at(std::string& bytes, std::size_t at, std::int64_t v) {
    unsigned char b[8];
    put_i64(b, v);
    bytes.replace(at, 8, reinterpret_cast<const char*>(b), 8);
}

void reseal_header(std::string& journal) {
    put_i32_at(journal, Journal::kHeaderSize - 4, fnv(journal, 0, Journal::kHeaderSize - 4));
}

// A record for physical block p holding `fill`, with a checksum that passes.
std::string record(std::int64_t p, char fill) {
    std::string r(L + 8, fill);
    put_i32_at(r, 0, p);
    put_i32_at(r, L + 4, fnv(r, 0, L + 4));
    return r;
}

class FoundJournalTest : public testing_support::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        file = path("t");
        journal = Journal::path_for(file);
        make(file, 0);
        before = file_bytes(file);
    }
    void TearDown() override {
        fail_nth_call(0, 0);
        ScratchDirTest::TearDown();
    }

    static void make(const std::string& name, int seed, int blocks = 5) {
        BlockFile f(name.c_str(), L);
        for (int i = 0; i < blocks; i++) f.append_block(pattern(L, seed + i).data());
    }

    // A writer that stops inside a transaction, as a killed process does: it overwrites
    // block 1, the header and appends, or only block 3 (the header untouched).
    void stop_inside_a_transaction(const std::string& name, bool touch_header = true) {
        EXPECT_EXIT(
            {
                BlockFile f(name.c_str(), 0, journalled());
                if (touch_header) {
                    f.write_block(pattern(L, 40).data(), 1);
                    std::vector<char> area(L - 8, 'h');
                    f.write_header(area.data());
                    f.append_block(pattern(L, 41).data());
                } else {
                    f.write_block(pattern(L, 42).data(), 3);
                }
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        ASSERT_TRUE(exists(Journal::path_for(fs::is_symlink(name) ? fs::read_symlink(name).string() : name)));
    }

    // Opens the file as a writer would, and returns what it said on the error stream.
    std::string open_and_say(const std::string& name, const FileOptions& options = journalled()) {
        ::testing::internal::CaptureStderr();
        try {
            BlockFile f(name.c_str(), 0, options);
        } catch (...) {
            ::testing::internal::GetCapturedStderr();
            throw;
        }
        return ::testing::internal::GetCapturedStderr();
    }

    std::string file, journal, before;
};

// A journal is never applied to a file it was not written for: it is moved aside as
// "<journal>.stale-N" with one line, and the file keeps every byte.
TEST_F(FoundJournalTest, JournalOfAnotherFileIsSetAsideNeverApplied) {
    struct Case {
        const char* name;
        std::function<void()> arrange;  // leaves `journal` beside `file`
        const char* reason;
    };
    const Case cases[] = {
        {"copied next to another file",
         [this] {
             const std::string other = path("other");
             make(other, 100);
             stop_inside_a_transaction(other);
             fs::copy_file(Journal::path_for(other), journal);
         },
         "it was written for another file"},
        {"its file rewritten in place with another file's bytes",
         [this] {
             const std::string other = path("other");
             make(other, 100, 6);
             stop_inside_a_transaction(file, false);
             rewrite(file, file_bytes(other));
         },
         "the file's header block is not the one it started from"},
        {"a start length far beyond the file",
         [this] {
             stop_inside_a_transaction(file);
             std::string j = file_bytes(journal);
             put_i64_at(j, 16, 1LL << 41);
             reseal_header(j);
             rewrite(journal, j);
         },
         "fewer than the 2199023255552 it had at the start"},
        {"another block length",
         [this] {
             stop_inside_a_transaction(file);
             std::string j = file_bytes(journal);
             put_i32_at(j, 8, 64);
             reseal_header(j);
             rewrite(journal, j.substr(0, Journal::kHeaderSize));
         },
         "its block length is 64, the file's 128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::string torn = file_bytes(file);
        const std::string planted = file_bytes(journal);
        const std::string said = open_and_say(file);
        EXPECT_EQ(said.find("BlockFile: " + file + ": " + journal + " belongs to another file ("), 0u) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_NE(said.find("); not applied, moved aside as " + journal + ".stale-1\n"), std::string::npos) << said;
        EXPECT_EQ(file_bytes(file), torn) << "not one byte of the file changes";
        EXPECT_FALSE(exists(journal));
        EXPECT_EQ(file_bytes(journal + ".stale-1"), planted) << "kept whole, never deleted";
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (n != "t") fs::remove(e.path());
        }
        rewrite(file, before);
    }
}

// A second stale journal does not replace the first one set aside.
TEST_F(FoundJournalTest, StaleJournalsAreNumbered) {
    const std::string other = path("other");
    make(other, 100);
    for (int n = 1; n <= 2; n++) {
        stop_inside_a_transaction(other);
        fs::rename(Journal::path_for(other), journal);
        EXPECT_NE(open_and_say(file).find("moved aside as " + journal + ".stale-" + std::to_string(n) + "\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(exists(journal + ".stale-1"));
    EXPECT_TRUE(exists(journal + ".stale-2"));
    EXPECT_EQ(file_bytes(file), before);
}

// A file made anew where an older file of the name had left its journal: that journal
// goes aside; the new file is what opens.
TEST_F(FoundJournalTest, JournalOfARemovedFileIsSetAsideWhenTheNameIsMadeAgain) {
    stop_inside_a_transaction(file);
    fs::remove(file);
    ::testing::internal::CaptureStderr();
    { BlockFile f(file.c_str(), L, journalled()); }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "BlockFile: " + file + ": " + journal +
                  " belongs to another file (the file it was written for is gone); not applied, moved aside as " +
                  journal + ".stale-1\n");
    EXPECT_EQ(file_bytes(file).size(), static_cast<std::size_t>(L));
    EXPECT_FALSE(exists(journal));
    EXPECT_EQ(open_and_say(file), "");
}

// A journal of the earlier format named no file: it is rolled back when all it holds
// fits the file, as before.
TEST_F(FoundJournalTest, JournalOfTheEarlierFormatIsRolledBackWhenItFits) {
    stop_inside_a_transaction(file);
    const std::string now = file_bytes(journal);
    std::string old = "QJOURNAL" + now.substr(8, 16) + std::string(4, '\0');
    put_i32_at(old, 24, fnv(old, 0, 24));
    rewrite(journal, old + now.substr(Journal::kHeaderSize));
    EXPECT_EQ(open_and_say(file), "BlockFile: " + file + ": rolled back an unfinished transaction (" + journal + ")\n");
    EXPECT_EQ(file_bytes(file), before);
    EXPECT_FALSE(exists(journal));
}

// A journal that contradicts itself or its file stops the opening, names itself and
// the damage, and changes nothing: neither the file nor the journal.
TEST_F(FoundJournalTest, DamagedJournalStopsTheOpening) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* what;
    };
    const std::size_t first = Journal::kHeaderSize;
    const Case cases[] = {
        {"a header byte flipped", [](std::string& j) { j[13] ^= 1; }, "its header fails its checksum"},
        {"another program's file", [](std::string& j) { j.replace(0, 8, "NOTOURS!"); }, "not a journal of this program"},
        {"a record beyond the file's start",
         [&](std::string& j) { j.insert(first, record(9, 'r')); },
         "record 1 names block 9, but the file had 6 blocks at the start"},
        {"a block saved twice", [&](std::string& j) { j += j.substr(first, L + 8); },
         "record 3 saves block 2 a second time"},
        {"a header block record that is not the start's",
         [&](std::string& j) { j.insert(first, record(0, 'x')); },
         "record 1 holds another header block than the journal started from"},
        {"a start length that cannot hold its blocks",
         [](std::string& j) {
             put_i64_at(j, 16, 3 * L);
             reseal_header(j);
         },
         "a start length of 384 bytes for 5 blocks of 128 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop_inside_a_transaction(file);
        std::string j = file_bytes(journal);
        c.damage(j);
        rewrite(journal, j);
        const std::string torn = file_bytes(file);
        for (const FileOptions& options : {journalled(), read_only()}) {
            EXPECT_TRUE(throws_error([&] { open_and_say(file, options); }, ErrorKind::corrupt_file,
                                     "^Journal: " + journal + " is damaged \\(" + c.what + "\\); " + file +
                                         " was left as it is\n$"));
        }
        EXPECT_EQ(file_bytes(file), torn);
        EXPECT_EQ(file_bytes(journal), j);
        fs::remove(journal);
        rewrite(file, before);
    }
}

// Names planted under the journal's name never receive a write, and are never applied:
// a symlink (to a file of the user's), a fifo (which would block a reader), a journal of
// another user (only root can make one here).
TEST_F(FoundJournalTest, PlantedJournalIsRefused) {
    const std::string precious = path("precious");
    std::ofstream(precious) << "keep me";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"a symlink", [&] { fs::create_symlink(precious, journal); }, "it is a symlink"},
        {"a fifo", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0644), 0); }, "not a regular file"},
        {"a hard link to a file of the user's", [&] { fs::create_hard_link(precious, journal); },
         "it has other names (hard links)"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"a genuine journal given to another user",
                         [&] {
                             stop_inside_a_transaction(file);
                             ASSERT_EQ(::chown(journal.c_str(), 12345, 12345), 0);
                         },
                         "owned by uid 12345, the file by uid 0"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const std::string torn = file_bytes(file);
        const std::string said = open_and_say(file);
        EXPECT_EQ(said, "BlockFile: " + file + ": refused " + journal + " (" + c.reason +
                            "); not applied, moved aside as " + journal + ".stale-1\n");
        EXPECT_EQ(file_bytes(file), torn);
        EXPECT_EQ(file_bytes(precious), "keep me");
        fs::remove(journal + ".stale-1");
        rewrite(file, before);
    }
    // Planted after the opening, while the writer holds the file: its journal is never
    // written through the name.
    BlockFile f(file.c_str(), 0, journalled());
    fs::create_symlink(precious, journal);
    EXPECT_TRUE(throws_error([&] { f.write_block(pattern(L, 7).data(), 2); }, ErrorKind::io_failure,
                             "^Journal: " + journal + ": cannot create: File exists\n$"));
    EXPECT_EQ(file_bytes(precious), "keep me");
    EXPECT_EQ(file_bytes(file), before);
}

// The journal takes the file's permission bits, whatever the umask.
TEST_F(FoundJournalTest, JournalTakesTheFileMode) {
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const mode_t old_mask = ::umask(077);
    BlockFile f(file.c_str(), 0, journalled());
    f.write_block(pattern(L, 7).data(), 2);
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    f.rollback();
}

// An error at each changing system call of a commit, in turn. Before the commit point
// (the journal's removal) the transaction is not committed: a rollback, in the process
// or by the next opening, gives the file as it was. After it (the folder's sync) the
// error says the transaction is committed, and nothing rolls it back.
TEST_F(FoundJournalTest, ErrorAtEveryStepOfACommit) {
    const auto change = [](BlockFile& f) {
        f.write_block(pattern(L, 50).data(), 1);
        std::vector<char> area(L - 8, 'c');
        f.write_header(area.data());
        f.append_block(pattern(L, 51).data());
    };
    std::string after;
    long long steps = 0;
    {
        BlockFile f(file.c_str(), 0, journalled());
        change(f);
        const long long start = changing_calls();
        f.commit();
        steps = changing_calls() - start;
        after = file_bytes(file);
    }
    ASSERT_EQ(steps, 3) << "the file's sync, the journal's removal, the folder's sync";
    rewrite(file, before);
    int committed = 0;
    for (bool reopen : {false, true}) {
        for (long long n = 1; n <= steps; n++) {
            SCOPED_TRACE("error at step " + std::to_string(n) + (reopen ? ", then a new opening" : ""));
            bool is_committed = false;
            {
                BlockFile f(file.c_str(), 0, journalled());
                change(f);
                fail_nth_call(n, EIO);
                try {
                    f.commit();
                    ADD_FAILURE() << "the commit did not fail";
                } catch (const Error& e) {
                    is_committed = e.stderr_text().find("is committed") != std::string::npos;
                    EXPECT_EQ(e.kind(), ErrorKind::io_failure);
                    if (is_committed) {
                        EXPECT_EQ(e.stderr_text(),
                                  "BlockFile: " + file +
                                      ": the transaction is committed, but syncing its folder failed (a power loss "
                                      "may still undo it): Input/output error\n");
                    } else {
                        EXPECT_NE(e.stderr_text().find(": Input/output error\n"), std::string::npos) << e.what();
                    }
                }
                fail_nth_call(0, 0);
                EXPECT_EQ(exists(journal), !is_committed);
                if (!reopen) {
                    f.rollback();
                    EXPECT_EQ(file_bytes(file), is_committed ? after : before);
                }
            }
            committed += is_committed;
            open_and_say(file);
            EXPECT_EQ(file_bytes(file), is_committed ? after : before);
            EXPECT_FALSE(exists(journal));
            rewrite(file, before);
        }
    }
    EXPECT_EQ(committed, 2) << "only the last step comes after the commit point";
}

// An error at each changing system call of a rollback, in turn, whether the opening
// rolls back a stopped process's journal or the process its own: the journal stays in
// force until the file is whole again, so the next opening finishes the rollback.
TEST_F(FoundJournalTest, ErrorAtEveryStepOfARollback) {
    stop_inside_a_transaction(file);
    const std::string torn = file_bytes(file), left = file_bytes(journal);
    long long steps = 0;
    {
        const long long start = changing_calls();
        open_and_say(file);
        steps = changing_calls() - start;
    }
    ASSERT_EQ(file_bytes(file), before);
    ASSERT_GE(steps, 5) << "restores, the cut, the file's sync, the removal, the folder's sync";
    for (long long n = 1; n <= steps; n++) {
        SCOPED_TRACE("error at step " + std::to_string(n));
        rewrite(file, torn);
        rewrite(journal, left);
        fail_nth_call(n, EIO);
        EXPECT_TRUE(throws_error([&] { open_and_say(file); }, ErrorKind::io_failure, ": Input/output error\n$"));
        fail_nth_call(0, 0);
        // Only the folder's sync comes after the journal is gone.
        EXPECT_EQ(exists(journal), n < steps);
        open_and_say(file);
        EXPECT_EQ(file_bytes(file), before);
        EXPECT_FALSE(exists(journal));
    }
    // The process's own rollback.
    for (long long n = 1;; n++) {
        SCOPED_TRACE("own rollback, error at step " + std::to_string(n));
        ASSERT_LT(n, 20);
        bool failed = false;
        {
            BlockFile f(file.c_str(), 0, journalled());
            f.write_block(pattern(L, 60).data(), 4);
            f.append_block(pattern(L, 61).data());
            fail_nth_call(n, EIO);
            try {
                f.rollback();
            } catch (const Error& e) {
                failed = true;
                EXPECT_NE(e.stderr_text().find(": Input/output error\n"), std::string::npos) << e.what();
            }
            fail_nth_call(0, 0);
        }
        open_and_say(file);
        EXPECT_EQ(file_bytes(file), before);
        EXPECT_FALSE(exists(journal));
        if (!failed) break;
    }
}

// A name that is a symlink: the journal lives beside the file it reaches, so opening
// the file by its real name finds the journal of a run stopped through the link.
TEST_F(FoundJournalTest, JournalLivesBesideTheFileALinkReaches) {
    fs::create_directory(path("home"));
    const std::string link = path("home/link");
    fs::create_symlink(file, link);
    stop_inside_a_transaction(link);
    EXPECT_FALSE(exists(Journal::path_for(link)));
    EXPECT_EQ(open_and_say(file, read_only()),
              "BlockFile: " + file + ": rolled back an unfinished transaction (" + journal + ")\n");
    EXPECT_EQ(file_bytes(file), before);
    EXPECT_TRUE(fs::is_symlink(link));
}

// A writer that waited for the lock while the file was replaced under its name works on
// the file that now has the name, not on the one renamed away.
TEST_F(FoundJournalTest, WriterThatWaitedFindsTheFileThatReplacedIt) {
    const std::string next = path("next");
    make(next, 200);
    const int holder = ::open(file.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const std::string old_bytes = file_bytes(file);
    std::thread writer([&] {
        FileOptions o = journalled();
        o.wait = true;
        BlockFile f(file.c_str(), 0, o);
        f.write_block(pattern(L, 77).data(), 0);
        f.commit();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer waits for the lock now
    ASSERT_EQ(::rename(next.c_str(), file.c_str()), 0);
    ::close(holder);  // the renamed-away file's lock goes with its last descriptor
    writer.join();
    std::vector<char> block(L);
    BlockFile f(file.c_str(), 0, read_only());
    f.read_block(block.data(), 0);
    EXPECT_EQ(block, pattern(L, 77));
    f.read_block(block.data(), 1);
    EXPECT_EQ(block, pattern(L, 201)) << "the new file, changed";
}

// Two builds of one new name: exactly one becomes the file, atomically, and the other is
// told so; without replace an existing file is never replaced.
TEST_F(FoundJournalTest, CreatorsOfOneNewNameKeepTheFirst) {
    const std::string target = path("new");
    FileReplacement a(target, false), b(target, false);
    EXPECT_NE(a.temp_path(), b.temp_path());
    EXPECT_EQ(a.temp_path().find(std::to_string(::getpid())), std::string::npos) << "not guessable from the pid";
    FileOptions created = journalled();
    created.create_new = true;
    for (const FileReplacement* r : {&a, &b}) {
        BlockFile f(r->temp_path().c_str(), L, created);
        f.append_block(pattern(L, r == &a ? 1 : 2).data());
        f.commit();
    }
    const std::string first = file_bytes(a.temp_path());
    EXPECT_TRUE(a.commit(true, false));
    EXPECT_FALSE(b.commit(true, false));
    EXPECT_EQ(file_bytes(target), first);
}

// A name planted where the build's file goes (a symlink to the user's other tree) is
// refused, not written through; the new file takes the mode of the file it replaces.
TEST_F(FoundJournalTest, BuildFileIsMadeNewWithTheModeOfWhatItReplaces) {
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    FileReplacement r(file, false);
    EXPECT_EQ(r.new_file_mode(), 0604);
    const std::string precious = path("precious");
    make(precious, 300);
    const std::string kept = file_bytes(precious);
    fs::create_symlink(precious, r.temp_path());
    FileOptions created = journalled();
    created.create_new = true;
    created.create_mode = r.new_file_mode();
    EXPECT_TRUE(throws_error([&] { BlockFile(r.temp_path().c_str(), L, created); }, ErrorKind::io_failure,
                             "^BlockFile: " + r.temp_path() + ": cannot create: File exists\n$"));
    EXPECT_EQ(file_bytes(precious), kept);
    fs::remove(r.temp_path());
    const mode_t old_mask = ::umask(077);
    { BlockFile f(r.temp_path().c_str(), L, created); }
    ::umask(old_mask);
    EXPECT_TRUE(r.commit(true));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

}  // namespace
}  // namespace quillon
