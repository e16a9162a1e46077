// The edges of a tree file's life through the program: a file replaced while a writer
// waits, a name rebuilt after a killed insert, two builds racing for one new name, a
// read-only tree read by an ordinary user, and a sticky shared folder where another
// user plants journals and symlinks. The built program runs on small trees in a
// scratch folder; the runs as other users need root (to switch to them) and are
// skipped without it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.h"
#include "support/random_records.h"
#include "support/scratch_dir.h"
#include "support/text_files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::shell_quoted;
using testing_support::uniform_rectangles;
using testing_support::write_file;

constexpr int kNobody = 65534;
constexpr int kIntruder = 54321;  // a second ordinary user, known to no password file

// `quillon ARGS` as the user uid (this process's own user when uid < 0), in folder cwd.
Outcome run_as(int uid, const std::string& cwd, const std::string& args) {
    Outcome r;
    const std::string out = cwd + "/.out", err = cwd + "/.err";
    std::string cmd = "cd " + shell_quoted(cwd) + " && ";
    if (uid >= 0)
        cmd += "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups -- ";
    cmd += shell_quoted(QUILLON_BINARY) + " " + args + " </dev/null >" + shell_quoted(out) + " 2>" + shell_quoted(err);
    const int w = std::system(cmd.c_str());
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

bool can_switch_users() {
    return ::geteuid() == 0 && std::system("setpriv --reuid=65534 --regid=65534 --clear-groups -- true 2>/dev/null") == 0;
}

class FileLifeTest : public testing_support::ScratchDirTest {
protected:
    Outcome quillon(const std::string& args) const { return run_as(-1, dir, args); }

    void build(const std::string& name, int n, unsigned seed, const std::string& options = "") {
        write_file(path(name + ".txt"), uniform_rectangles(n, seed, 1));
        Outcome r = quillon("build " + name + ".txt " + name + " " + options);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    int data_count(const std::string& name, Outcome* seen = nullptr) const {
        Outcome r = quillon("stats " + name);
        if (seen != nullptr) *seen = r;
        std::size_t at = r.out.find("data_count\t");
        return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + 11);
    }

    pid_t start(const std::vector<std::string>& args) const { return testing_support::start_program(args, dir); }

    // An insert into `name` killed once its journal holds records: a change half-done.
    void leave_unfinished_insert(const std::string& name, std::string journal = std::string()) {
        if (journal.empty()) journal = name + "-journal";
        write_file(path("more.txt"), uniform_rectangles(20000, 2, 100000));
        // No blocks held in memory: changes reach the file (and originals the journal)
        // as the run goes, so the kill leaves a change half-done.
        const pid_t writer = start({"insert", name, "more.txt", "--cache", "0", "--memory", "0"});
        // A busy machine may take seconds to start the run: wait up to a minute for the
        // journal to grow, and stop early if the run ended on its own.
        for (int i = 0; i < 60000; i++) {
            std::error_code ec;
            const auto size = fs::file_size(path(journal), ec);
            if (!ec && size > 4000) break;
            int status = 0;
            if (::waitpid(writer, &status, WNOHANG) == writer) FAIL() << "the insert ended before it could be killed";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(writer, SIGKILL);
        wait_for(writer);
        ASSERT_TRUE(fs::exists(path(journal)));
    }

    static int wait_for(pid_t pid) { return testing_support::wait_for_program(pid); }
};

// `build --force` renames a new tree over T while an insert waits for T's lock: the
// insert, once it has the lock, works on the new tree. Here the test holds the lock and
// renames, as the build does, so the writer surely waits across the replacement.
TEST_F(FileLifeTest, WriterWaitingAcrossAReplacementWritesIntoTheNewTree) {
    build("small", 10, 1);
    build("big", 3000, 2);
    write_file(path("new.txt"), uniform_rectangles(10, 3, 900000));
    const int held = ::open(path("small").c_str(), O_RDONLY | O_CLOEXEC);  // not the writer's too
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const pid_t writer = start({"insert", "small", "new.txt", "--wait"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::rename(path("big").c_str(), path("small").c_str()), 0);
    ::close(held);
    EXPECT_EQ(wait_for(writer), 0);
    EXPECT_EQ(data_count("small"), 3010) << "the ten new objects are in the tree that has the name";
    EXPECT_EQ(quillon("check small").status, 0);

    // The same with the build itself: once its file is there, it holds the lock.
    build("small", 10, 1, "--force");
    write_file(path("big.txt"), uniform_rectangles(30000, 2, 1));
    const pid_t builder = start({"build", "big.txt", "small", "--force"});
    bool building = false;
    for (int i = 0; i < 5000 && !building; i++) {
        for (const auto& e : fs::directory_iterator(dir))
            building = building || e.path().filename().string().rfind(".small.build-", 0) == 0;
        if (!building) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(building) << "the build's file never appeared";
    const pid_t waiting = start({"insert", "small", "new.txt", "--wait"});
    EXPECT_EQ(wait_for(builder), 0);
    EXPECT_EQ(wait_for(waiting), 0);
    EXPECT_EQ(data_count("small"), 30010);
}

// Kill an insert into A, remove A, build A anew: the new tree is what A holds, and the
// killed run's journal is set aside, never applied to it.
TEST_F(FileLifeTest, RebuildAfterAKilledInsertKeepsTheNewTree) {
    build("a", 2000, 1, "--block-length 256");
    leave_unfinished_insert("a");
    fs::remove(path("a"));
    build("big", 5000, 3, "--block-length 256");
    fs::rename(path("big.txt"), path("rebuilt.txt"));
    Outcome b = quillon("build rebuilt.txt a --block-length 256");
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.err.find("a-journal belongs to another file (the file it was written for is gone); not applied, "
                         "moved aside as a-journal.stale-1"),
              std::string::npos)
        << b.err;
    Outcome s;
    EXPECT_EQ(data_count("a", &s), 5000);
    EXPECT_EQ(s.err.find("rolled back"), std::string::npos) << s.err;
    EXPECT_EQ(read_file(path("a")), read_file(path("big")));
    EXPECT_TRUE(fs::exists(path("a-journal.stale-1")));
}

// A run killed while it changed the tree through a symlink left its journal beside the
// real file, so a reader by the real name rolls it back instead of answering with
// objects that were never committed.
TEST_F(FileLifeTest, TreeNamedThroughASymlinkKeepsItsJournalBesideTheFile) {
    build("t", 2000, 1, "--block-length 256");
    fs::create_directory(path("home"));
    fs::create_symlink("../t", path("home/link.tree"));
    leave_unfinished_insert("home/link.tree", "t-journal");
    EXPECT_FALSE(fs::exists(path("home/link.tree-journal")));
    Outcome s;
    EXPECT_EQ(data_count("t", &s), 2000);
    EXPECT_EQ(s.err, "BlockFile: t: rolled back an unfinished transaction (t-journal)\n");
    EXPECT_EQ(quillon("check home/link.tree").status, 0);
}

// What a power loss can leave: the journal, and a tree whose header counts blocks the
// file lost (cut back to its length at the start). Every mode rolls it back before it
// judges the file, instead of refusing it as truncated.
TEST_F(FileLifeTest, EveryModeRecoversATreeThatNeedsARollback) {
    build("t", 2000, 1, "--block-length 256");
    leave_unfinished_insert("t");
    const std::string journal = read_file(path("t-journal"));
    std::int64_t start_length = 0;
    for (int i = 7; i >= 0; i--) start_length = start_length * 256 + static_cast<unsigned char>(journal[16 + i]);
    std::string image = read_file(path("t"));
    ASSERT_GT(image.size(), static_cast<std::size_t>(start_length));
    image.resize(static_cast<std::size_t>(start_length));
    write_file(path("w.txt"), "1 0 1000 0 1000\n");
    write_file(path("p.txt"), "1 500 500\n");
    for (const char* args : {"stats t", "check t", "range t w.txt", "knn t p.txt --k 3", "insert t w.txt"}) {
        SCOPED_TRACE(args);
        {
            std::ofstream f(path("t"), std::ios::binary | std::ios::in | std::ios::trunc);  // in place
            f << image;
        }
        write_file(path("t-journal"), journal);
        Outcome r = quillon(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("rolled back an unfinished transaction (t-journal)"), std::string::npos) << r.err;
        EXPECT_EQ(quillon("check t").status, 0);
    }
    EXPECT_EQ(data_count("t"), 2001);
}

// Two builds of one new name at once, without --force: exactly one succeeds, and the
// name holds that one's tree.
TEST_F(FileLifeTest, RacingBuildsOfOneNameLeaveOneTree) {
    write_file(path("x.txt"), uniform_rectangles(4000, 1, 1));
    write_file(path("y.txt"), uniform_rectangles(3000, 2, 1));
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(path("t"));
        const pid_t x = start({"build", "x.txt", "t", "--no-sync"});
        const pid_t y = start({"build", "y.txt", "t", "--no-sync"});
        const int rx = wait_for(x), ry = wait_for(y);
        EXPECT_EQ((rx == 0) + (ry == 0), 1) << rx << " " << ry;
        EXPECT_EQ(data_count("t"), rx == 0 ? 4000 : 3000);
    }
    Outcome r = quillon("build y.txt t");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillon build: tree file t exists; use --force to replace it\n");
}

// A tree nobody may write (0444, owned by another user) answers an ordinary user in
// every reading mode, and stays as it is; a journal it needs rolled back is named in
// the refusal, since that user cannot write.
TEST_F(FileLifeTest, ReadOnlyTreeServesAnOrdinaryUser) {
    const int user = can_switch_users() ? kNobody : -1;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    build("t", 3000, 1);
    write_file(path("w.txt"), "1 100 300 100 300\n2 0 1000 0 1000\n");
    write_file(path("p.txt"), "1 500 500\n");
    ASSERT_EQ(::chmod(path("t").c_str(), 0444), 0);
    const std::string before = read_file(path("t"));
    const char* const reads[] = {"range t w.txt", "knn t p.txt --k 3", "check t", "stats t",
                                 "draw t -o /dev/null", "range_workload w.txt t 10"};
    for (const char* args : reads) {
        SCOPED_TRACE(args);
        Outcome r = run_as(user, dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(path("t")), before);
    if (user < 0) return;  // root writes any file: a refusal needs another user
    // A run stopped half-way: rolling it back needs write access the user lacks.
    ASSERT_EQ(::chmod(path("t").c_str(), 0644), 0);
    leave_unfinished_insert("t");
    Outcome r = run_as(user, dir, "stats t");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "BlockFile: t: an unfinished transaction (t-journal) must be rolled back, but the file cannot "
                     "be opened for writing: Permission denied\n");
    Outcome mine = quillon("check t");  // its owner can
    EXPECT_EQ(mine.status, 0) << mine.err;
    EXPECT_NE(mine.err.find("rolled back an unfinished transaction (t-journal)"), std::string::npos) << mine.err;
    EXPECT_EQ(read_file(path("t")), before);
}

// A tree on a read-only mount is read as any other; a journal there that needs a
// rollback is named in the refusal. The mount is made in a mount namespace of its own.
TEST_F(FileLifeTest, TreeOnAReadOnlyMountAnswers) {
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and mount namespaces";
    build("t", 3000, 1);
    write_file(path("w.txt"), "1 100 300 100 300\n");
    fs::create_directory(path("mnt"));
    // The scratch folder itself, bound read-only: the same files, which a copy would not be.
    const auto on_read_only_mount = [&](const std::string& args) {
        const std::string script = "mount --bind . mnt && mount -o remount,bind,ro mnt && cd mnt && " +
                                   shell_quoted(QUILLON_BINARY) + " " + args + " >../ro.out 2>../ro.err";
        const int w = std::system(("cd " + shell_quoted(dir) + " && unshare -m sh -c " + shell_quoted(script)).c_str());
        Outcome r;
        r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        r.out = read_file(path("ro.out"));
        r.err = read_file(path("ro.err"));
        return r;
    };
    for (const char* args : {"range t ../w.txt", "check t", "stats t"}) {
        SCOPED_TRACE(args);
        Outcome r = on_read_only_mount(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    leave_unfinished_insert("t");
    Outcome r = on_read_only_mount("stats t");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "BlockFile: t: an unfinished transaction (t-journal) must be rolled back, but the file cannot "
                     "be opened for writing: Read-only file system\n");
}

// A sticky folder that two users share: the intruder may create names but not remove
// or change the owner's. Whatever the intruder plants (a journal that would cut the
// tree to nothing, a journal that is a symlink to another of the owner's files,
// symlinks where builds might put their files), the owner's runs never apply it, never
// write through it, and the owner's trees keep every byte.
TEST_F(FileLifeTest, PlantedNamesInASharedFolderChangeNothing) {
    if (!can_switch_users()) GTEST_SKIP() << "needs root, to run as two other users";
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string shared = path("shared"), home = path("home");
    fs::create_directory(shared);
    fs::create_directory(home);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    write_file(path("d.txt"), uniform_rectangles(2000, 1, 1));
    write_file(path("d50.txt"), uniform_rectangles(50, 2, 1));
    write_file(path("w.txt"), "1 0 1000 0 1000\n");
    for (const char* args : {"build ../d.txt t", "build ../d.txt u"}) {
        Outcome r = run_as(kNobody, shared, args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    {
        Outcome r = run_as(kNobody, home, "build ../d.txt precious");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string t = read_file(shared + "/t"), u = read_file(shared + "/u"),
                      precious = read_file(home + "/precious");
    const auto unchanged = [&] {
        EXPECT_EQ(read_file(shared + "/t"), t);
        EXPECT_EQ(read_file(shared + "/u"), u);
        EXPECT_EQ(read_file(home + "/precious"), precious);
    };

    // The intruder's journal of the earlier format: a whole header, start length 0.
    std::string planted = "QJOURNAL";
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; i++) planted += static_cast<char>(v >> (8 * i));
    };
    put32(1024);
    put32(0);
    put32(0);
    put32(0);
    std::uint32_t h = 2166136261u;
    for (char c : planted) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    put32(h);
    write_file(path("planted"), planted);
    ASSERT_EQ(::chmod(path("planted").c_str(), 0644), 0);
    ASSERT_EQ(std::system(("setpriv --reuid=54321 --regid=54321 --clear-groups -- cp " + path("planted") + " " +
                           shared + "/t-journal")
                              .c_str()),
              0);
    Outcome r = run_as(kNobody, shared, "range t ../w.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "BlockFile: t: refused t-journal (owned by uid 54321, the file by uid 65534); not applied, "
                     "left in place: Operation not permitted\n");
    EXPECT_NE(r.out.find("\t2000\t"), std::string::npos) << r.out;
    unchanged();

    // The same name as a symlink to the owner's other file; a writer never writes
    // through it, and says why it cannot start a transaction.
    ASSERT_EQ(std::system(("setpriv --reuid=54321 --regid=54321 --clear-groups -- ln -sf " + home + "/precious " +
                           shared + "/t-journal")
                              .c_str()),
              0);
    r = run_as(kNobody, shared, "insert t ../d50.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused t-journal (it is a symlink); not applied, left in place"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cannot create: File exists"), std::string::npos) << r.err;
    unchanged();

    // Symlinks to the owner's tree u under names a build might have used (old ones
    // carried the process id): a forced build of t writes only its own new file.
    for (int i = 0; i < 200; i++) {
        const std::string link = shared + "/.t.build-" + std::to_string(::getpid() + i);
        ASSERT_EQ(std::system(("setpriv --reuid=54321 --regid=54321 --clear-groups -- ln -s " + shared + "/u " +
                               link + " 2>/dev/null")
                                  .c_str()),
                  0);
    }
    fs::remove(shared + "/t-journal");  // the owner cannot; the test clears the way
    r = run_as(kNobody, shared, "build ../d50.txt t --force");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(shared + "/u"), u);
    EXPECT_EQ(read_file(home + "/precious"), precious);
    struct stat st;
    ASSERT_EQ(::stat((shared + "/t").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobody));
}

}  // namespace
}  // namespace quillon
