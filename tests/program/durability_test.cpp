// Durability and concurrency of the program: runs killed at random moments, locks held
// by another process, read-only tree files, atomic builds, a file system that refuses
// to grow a file. The built program runs on small trees in a temporary directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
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
using testing_support::uniform_rectangles;
using testing_support::write_file;

std::string first_lines(const std::string& text, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; i++) {
        at = text.find('\n', at);
        if (at != std::string::npos) at++;
    }
    return text.substr(0, at == std::string::npos ? text.size() : at);
}

class DurabilityTest : public testing_support::ScratchDirTest {
protected:
    Outcome quillon(const std::string& args) const { return testing_support::run_program(args); }

    // The program started in the background, its output thrown away.
    pid_t start(const std::vector<std::string>& args) const { return testing_support::start_program(args); }

    // Runs the program and kills it with SIGKILL after `delay`; true when it was still running.
    bool run_and_kill(const std::vector<std::string>& args, std::chrono::microseconds delay) const {
        pid_t pid = start(args);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status);
    }

    // The length of an uninterrupted run, the shorter of two (a busy machine only slows
    // runs down, and kill moments within the shorter land inside more runs). `reset`
    // puts the files back before each.
    std::chrono::microseconds time_of(const std::vector<std::string>& args,
                                      const std::function<void()>& reset = [] {}) const {
        std::chrono::microseconds shortest = std::chrono::microseconds::max();
        for (int i = 0; i < 2; i++) {
            reset();
            auto t0 = std::chrono::steady_clock::now();
            pid_t pid = start(args);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            shortest = std::min(shortest, std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - t0));
        }
        return shortest;
    }

    std::string build(const std::string& name, const std::string& data, const std::string& options = "") {
        write_file(path(name + ".txt"), data);
        Outcome r = quillon("build '" + path(name + ".txt") + "' '" + path(name) + "' " + options);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(path(name));
    }

    // A file put in place by hand: a journal beside it would belong to the file before.
    void put(const std::string& name, const std::string& bytes) const {
        fs::remove(path(name) + "-journal");
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
    }

    int data_count(const std::string& name) {
        Outcome r = quillon("stats '" + path(name) + "'");
        std::size_t at = r.out.find("data_count\t");
        return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + 11);
    }
};

// The next opening after a kill rolls the run back: check finds nothing, and the file
// is byte for byte what it was before the run (or after it, when the run had ended).
TEST_F(DurabilityTest, KilledInsertOrDeleteIsRolledBackByTheNextOpening) {
    const std::string base = build("t", uniform_rectangles(2500, 1, 1), "--block-length 256 --cache 0");
    write_file(path("more.txt"), uniform_rectangles(5000, 2, 100000));
    write_file(path("less.txt"), first_lines(uniform_rectangles(2500, 1, 1), 2200));
    struct Case {
        const char* mode;
        const char* data;
        const char* cache;
        int kills;
        unsigned seed;
    };
    const Case cases[] = {
        {"insert", "more.txt", "0", 15, 11},
        {"insert", "more.txt", "10", 15, 12},
        {"delete", "less.txt", "0", 12, 13},
        {"delete", "less.txt", "5", 12, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " --cache " + c.cache + ", seed " + std::to_string(c.seed));
        const std::vector<std::string> args = {c.mode, path("t"), path(c.data), "--cache", c.cache};
        const auto full = time_of(args, [&] { put("t", base); });
        const std::string after = read_file(path("t"));
        ASSERT_NE(after, base);
        std::mt19937 rng(c.seed);
        std::uniform_int_distribution<long long> moment(0, full.count() * 9 / 10);
        int interrupted = 0;
        // Runs vary in length on a busy machine: kills go on (up to three times as many)
        // until enough of them have landed inside a run.
        for (int k = 0; k < c.kills || (interrupted < c.kills / 3 && k < 3 * c.kills); k++) {
            put("t", base);
            const long long us = moment(rng);
            SCOPED_TRACE("killed after " + std::to_string(us) + " us");
            if (run_and_kill(args, std::chrono::microseconds(us))) interrupted++;
            const bool journal = fs::exists(path("t-journal"));
            Outcome r = quillon("check '" + path("t") + "'");
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            // A run killed before it overwrote anything leaves a journal that restores nothing.
            const bool settled = r.err.find("rolled back an unfinished transaction") != std::string::npos ||
                                 r.err.find("that had changed nothing") != std::string::npos;
            EXPECT_EQ(settled, journal) << r.err;
            const std::string now = read_file(path("t"));
            EXPECT_TRUE(now == base || now == after) << "neither the state before nor after the run";
            EXPECT_FALSE(fs::exists(path("t-journal")));
        }
        EXPECT_GE(interrupted, c.kills / 3) << "too few kills landed inside the run";
    }
}

// With --commit-every N a killed run keeps exactly its committed batches: the file
// equals that of an uninterrupted run over the records of those batches.
TEST_F(DurabilityTest, KilledInsertKeepsItsCommittedBatches) {
    const std::string base = build("t", uniform_rectangles(1000, 3, 1), "--block-length 256 --cache 0");
    const std::string more = uniform_rectangles(3000, 4, 100000);
    const int batch = 300;
    write_file(path("more.txt"), more);
    const std::vector<std::string> args = {"insert", path("t"), path("more.txt"), "--commit-every",
                                           std::to_string(batch), "--cache", "10"};
    const auto full = time_of(args, [&] { put("t", base); });
    std::map<int, std::string> after_batches;  // made on demand
    auto after_batch = [&](int k) {
        if (k == 0) return base;
        auto it = after_batches.find(k);
        if (it != after_batches.end()) return it->second;
        put("r", base);
        write_file(path("part.txt"), first_lines(more, k * batch));
        Outcome r = quillon("insert '" + path("r") + "' '" + path("part.txt") + "' --commit-every " +
                            std::to_string(batch) + " --cache 10");
        EXPECT_EQ(r.status, 0) << r.err;
        return after_batches[k] = read_file(path("r"));
    };
    std::mt19937 rng(21);
    std::uniform_int_distribution<long long> moment(0, full.count() * 9 / 10);
    int interrupted = 0;
    for (int kill = 0; kill < 16; kill++) {
        put("t", base);
        const long long us = moment(rng);
        SCOPED_TRACE("killed after " + std::to_string(us) + " us");
        if (run_and_kill(args, std::chrono::microseconds(us))) interrupted++;
        Outcome r = quillon("check '" + path("t") + "'");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const int stored = data_count("t") - 1000;
        ASSERT_EQ(stored % batch, 0) << stored << " records: not a whole number of batches";
        EXPECT_TRUE(read_file(path("t")) == after_batch(stored / batch)) << stored / batch << " batches";
    }
    EXPECT_GE(interrupted, 5);
}

// Another process holds the lock (here the test itself): writers are refused by a
// reader's shared lock, everyone by a writer's exclusive one; nothing changes.
TEST_F(DurabilityTest, LockedTreeIsRefusedOrWaitedFor) {
    const std::string base = build("t", uniform_rectangles(300, 5, 1));
    write_file(path("w.txt"), "1 0 500 0 500\n");
    write_file(path("p.txt"), "1 100 100\n");
    write_file(path("q.txt"), "1 0 500 0 500 0 0 0 0\n");
    write_file(path("more.txt"), uniform_rectangles(10, 6, 1000));
    const std::string t = "'" + path("t") + "'";
    struct Case {
        std::string args;
        bool reads;
    };
    const Case cases[] = {
        {"range " + t + " '" + path("w.txt") + "'", true},
        {"knn " + t + " '" + path("p.txt") + "' --k 3", true},
        {"check " + t, true},
        {"stats " + t, true},
        {"range_workload '" + path("q.txt") + "' " + t + " 0", true},
        {"insert " + t + " '" + path("more.txt") + "'", false},
        {"delete " + t + " '" + path("more.txt") + "'", false},
        {"build '" + path("more.txt") + "' " + t + " --force", false},
    };
    int fd = ::open(path("t").c_str(), O_RDONLY | O_CLOEXEC);  // the programs started must not inherit it
    ASSERT_GE(fd, 0);
    for (int held : {LOCK_EX, LOCK_SH}) {
        ASSERT_EQ(::flock(fd, held), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args + (held == LOCK_EX ? ", a writer holds the tree" : ", a reader holds the tree"));
            Outcome r = quillon(c.args);
            if (held == LOCK_SH && c.reads) {
                EXPECT_EQ(r.status, 0) << r.err;
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find("tree file " + path("t") + " is in use by another process\n"), std::string::npos)
                    << r.err;
            }
            EXPECT_EQ(read_file(path("t")), base);
        }
    }
    // --wait: the writer waits for the reader to go, then does its work.
    pid_t writer = start({"insert", path("t"), path("more.txt"), "--wait"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the writer must wait";
    EXPECT_EQ(read_file(path("t")), base);
    ::close(fd);
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(data_count("t"), 310);
}

// A tree file nobody may write is queried as any other, and stays as it is.
TEST_F(DurabilityTest, ReadOnlyTreeAnswersEveryReader) {
    build("t", uniform_rectangles(400, 7, 1), "--block-length 512");
    fs::copy_file(path("t"), path("ro"));
    write_file(path("w.txt"), "1 0 300 0 300\n2 500 900 100 200\n");
    write_file(path("p.txt"), "1 100 100\n2 700 300\n");
    const std::string queries[] = {"range # '" + path("w.txt") + "' --ids", "knn # '" + path("p.txt") + "' --k 4",
                                   "check #", "stats #"};
    const std::string before = read_file(path("ro"));
    ASSERT_EQ(::chmod(path("ro").c_str(), 0444), 0);
    for (const std::string& q : queries) {
        SCOPED_TRACE(q);
        auto with = [&](const std::string& name) {
            std::string args = q;
            args.replace(args.find('#'), 1, "'" + path(name) + "'");
            return quillon(args);
        };
        Outcome expected = with("t");
        Outcome r = with("ro");
        EXPECT_EQ(r.status, 0) << r.err;
        std::string out = r.out;
        for (std::size_t at; (at = out.find(path("ro"))) != std::string::npos;) out.replace(at, path("ro").size(), path("t"));
        EXPECT_EQ(out, expected.out);
    }
    EXPECT_EQ(read_file(path("ro")), before);
    if (::geteuid() != 0) {  // permissions do not hold back the superuser
        write_file(path("more.txt"), uniform_rectangles(5, 8, 1000));
        Outcome r = quillon("insert '" + path("ro") + "' '" + path("more.txt") + "'");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot open for update: Permission denied"), std::string::npos) << r.err;
    }
}

TEST_F(DurabilityTest, BuildReplacesAnExistingTreeOnlyWithForce) {
    const std::string old_tree = build("t", uniform_rectangles(200, 9, 1));
    write_file(path("new.txt"), uniform_rectangles(300, 10, 1));
    Outcome refused = quillon("build '" + path("new.txt") + "' '" + path("t") + "'");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("tree file " + path("t") + " exists; use --force to replace it"), std::string::npos)
        << refused.err;
    EXPECT_EQ(read_file(path("t")), old_tree);

    write_file(path("bad.txt"), uniform_rectangles(50, 11, 1) + "51 1 2 x 4\n");
    Outcome bad = quillon("build '" + path("bad.txt") + "' '" + path("t") + "' --force");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find(path("bad.txt") + ", line 51: value 3, 'x', is not a number; " + path("t") +
                           " is left as it was\n"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(read_file(path("t")), old_tree);

    for (const char* method : {"", " --pack str"}) {
        SCOPED_TRACE(method);
        Outcome forced = quillon("build '" + path("new.txt") + "' '" + path("t") + "' --force" + method);
        EXPECT_EQ(forced.status, 0) << forced.err;
        fs::remove(path("fresh"));
        Outcome fresh = quillon("build '" + path("new.txt") + "' '" + path("fresh") + "'" + method);
        EXPECT_EQ(fresh.status, 0) << fresh.err;
        EXPECT_EQ(read_file(path("t")), read_file(path("fresh")));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    for (const std::string& n : names) EXPECT_EQ(n.find(".build-"), std::string::npos) << n << " left behind";
}

// A build killed at any moment leaves the name as it was: no file, or the old tree.
TEST_F(DurabilityTest, InterruptedBuildLeavesTheOldState) {
    write_file(path("data.txt"), uniform_rectangles(3000, 12, 1));
    const std::string old_tree = build("old", uniform_rectangles(100, 13, 1));
    const std::vector<std::string> fresh_args = {"build", path("data.txt"), path("t"), "--block-length", "256"};
    const auto full = time_of(fresh_args, [&] { fs::remove(path("t")); });
    const std::string complete = read_file(path("t"));
    std::mt19937 rng(31);
    std::uniform_int_distribution<long long> moment(0, full.count() * 9 / 10);
    int interrupted = 0;
    // Runs vary in length on a busy machine: kills go on (up to three times as many)
    // until enough of them have landed inside a run.
    for (int kill = 0; kill < 12 || (interrupted < 4 && kill < 36); kill++) {
        const bool over_old = kill % 2 == 1;
        std::vector<std::string> args = fresh_args;
        if (over_old) {
            put("t", old_tree);
            args.push_back("--force");
        } else {
            fs::remove(path("t"));
        }
        const long long us = moment(rng);
        SCOPED_TRACE("killed after " + std::to_string(us) + " us" + (over_old ? ", over an old tree" : ""));
        if (run_and_kill(args, std::chrono::microseconds(us))) interrupted++;
        const std::string now = read_file(path("t"), "<missing>");
        EXPECT_TRUE(now == (over_old ? old_tree : "<missing>") || now == complete);
    }
    EXPECT_GE(interrupted, 4);
    // The next build clears what the killed ones left.
    fs::remove(path("t"));
    EXPECT_EQ(quillon("build '" + path("data.txt") + "' '" + path("t") + "' --block-length 256").status, 0);
    EXPECT_EQ(read_file(path("t")), complete);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".build-"), std::string::npos) << e.path();
}

// A file system that refuses to grow the file part-way through an insert: the reason is
// named and the tree keeps what it held.
TEST_F(DurabilityTest, FileThatCannotGrowLeavesTheTreeAsBefore) {
    const std::string base = build("t", uniform_rectangles(500, 14, 1), "--block-length 256");
    write_file(path("more.txt"), uniform_rectangles(3000, 15, 1000));
    // Room for a few more blocks, not for the run: the file may not grow past it.
    const rlim_t limit = static_cast<rlim_t>(base.size()) + 8 * 256;
    const std::string err = path("err.txt");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        struct rlimit r = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(e, 2);
        ::execl(QUILLON_BINARY, QUILLON_BINARY, "insert", path("t").c_str(), path("more.txt").c_str(), "--cache", "0",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string message = read_file(err);
    EXPECT_TRUE(std::regex_search(message, std::regex("(BlockFile: " + path("t") +
                                                      ": cannot (write|append) \\(block [0-9]+\\)|Journal: " +
                                                      path("t") + "-journal: cannot write): File too large\n$")))
        << message;
    EXPECT_EQ(read_file(path("t")), base);
    EXPECT_FALSE(fs::exists(path("t-journal")));
    EXPECT_EQ(quillon("check '" + path("t") + "'").status, 0);
}

}  // namespace
}  // namespace quillon
