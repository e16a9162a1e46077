// Output that cannot be written: a full device behind standard output or the --stats
// file, and a file-size limit (ulimit -f) while a tree grows. Every such run exits 1
// with a message that says which output failed and why; none leaves a changed tree.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/text_files.h"

namespace quillon {
namespace {

using testing_support::read_file;
using testing_support::shell_quoted;
using testing_support::write_file;

class OutputFailureTest : public testing_support::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        if (HasFatalFailure()) return;
        std::string data;
        for (int i = 1; i <= 400; i++)
            data += std::to_string(i) + " " + std::to_string(i) + " " + std::to_string(i + 3) + " 5 9\n";
        write_file(path("d.txt"), data);
        write_file(path("w.txt"), "1 0 100 0 100\n");
        write_file(path("p.txt"), "1 3 3\n");
        ASSERT_EQ(testing_support::run_program("build " + q("d.txt") + " " + q("t")).status, 0);
    }
    std::string q(const std::string& name) const { return shell_quoted(path(name)); }

    struct Result {
        int status = -1;
        std::string err;
    };
    // `sh -c TEXT` in the scratch folder, standard error kept.
    Result sh(const std::string& text) const {
        const std::string err = path(".err");
        const std::string cmd = "cd " + shell_quoted(dir) + " && (" + text + ") </dev/null 2>" + shell_quoted(err);
        Result r;
        const int w = std::system(cmd.c_str());
        r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
        r.err = read_file(err);
        return r;
    }
};

TEST_F(OutputFailureTest, AFullDeviceFailsTheRun) {
    const std::string q_bin = shell_quoted(QUILLON_BINARY);
    struct Case {
        std::string args;  // stdout goes to /dev/full unless the args say otherwise
        std::string err;
    } cases[] = {
        {"range t w.txt --ids", "quillon range: cannot write standard output: No space left on device\n"},
        {"knn t p.txt --k 3", "quillon knn: cannot write standard output: No space left on device\n"},
        {"stats t", "quillon stats: cannot write standard output: No space left on device\n"},
        {"check t", "quillon check: cannot write standard output: No space left on device\n"},
        {"range_workload w.txt t 10", "quillon: cannot write standard output: No space left on device\n"},
        {"--help", "quillon: cannot write standard output: No space left on device\n"},
        {"generate data --dist uniform --count 5",
         "quillon generate: cannot write standard output: No space left on device\n"},
        {"range t w.txt --stats /dev/full >/dev/null",
         "quillon range: cannot write the statistics file /dev/full: No space left on device\n"},
    };
    for (const Case& c : cases) {
        const bool own_redirect = c.args.find('>') != std::string::npos;
        Result r = sh(q_bin + " " + c.args + (own_redirect ? "" : " >/dev/full"));
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    // The same runs with room for their output succeed.
    EXPECT_EQ(sh(q_bin + " range t w.txt --stats s.json >/dev/null").status, 0);
    EXPECT_NE(read_file(path("s.json")).find("\"status\": 0"), std::string::npos);
}

// ulimit -f: the write that crosses the limit fails with EFBIG instead of a signal
// ending the run; the build leaves no tree and the insert leaves the tree as it was.
TEST_F(OutputFailureTest, AFileSizeLimitIsAFailedWrite) {
    const std::string q_bin = shell_quoted(QUILLON_BINARY);
    const std::string before = read_file(path("t"));
    Result b = sh("ulimit -f 8 && exec " + q_bin + " build d.txt big --cache 0");
    EXPECT_EQ(b.status, 1) << b.err;
    EXPECT_NE(b.err.find(": File too large\n"), std::string::npos) << b.err;
    // Named as the tree asked for, not as the temporary file it grew in.
    EXPECT_EQ(b.err.rfind("BlockFile: big: cannot ", 0), 0u) << b.err;
    EXPECT_EQ(b.err.find(".build-"), std::string::npos) << b.err;
    EXPECT_EQ(read_file(path("big"), "<none>"), "<none>");

    std::string more;
    for (int i = 1000; i < 3000; i++) more += std::to_string(i) + " 1 2 3 4\n";
    write_file(path("more.txt"), more);
    Result i = sh("ulimit -f 32 && exec " + q_bin + " insert t more.txt --cache 0");
    EXPECT_EQ(i.status, 1) << i.err;
    EXPECT_NE(i.err.find(": File too large\n"), std::string::npos) << i.err;
    EXPECT_EQ(read_file(path("t")), before);
}

// A generator that cannot write its -o file says why, and leaves no cut-short data set
// that a later build would read as a whole one; a device it was pointed at stays.
TEST_F(OutputFailureTest, AGeneratorThatCannotWriteLeavesNoPartOfItsFile) {
    const std::string q_bin = shell_quoted(QUILLON_BINARY);
    Result cut = sh("ulimit -f 8 && exec " + q_bin + " generate data --dist uniform --count 100000 -o g.txt");
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, "quillon generate: cannot write 'g.txt': File too large\n");
    EXPECT_TRUE(read_file(path("g.txt"), "<none>") == "<none>") << "a cut-short g.txt is left";
    Result full = sh(q_bin + " generate workload --kind point --count 100000 -o /dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "quillon generate: cannot write '/dev/full': No space left on device\n");
    EXPECT_EQ(sh("test -c /dev/full").status, 0);
}

}  // namespace
}  // namespace quillon
