// Every way the program opens a stored tree refuses a file cut short, when it opens it:
// the scriptable modes, the workload modes, the entry point, the drivers and the shell's
// LOAD. Each run says so, names the file, exits 1 and leaves the file as it is.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "rtree/rtree.h"
#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/stored_tree.h"
#include "support/text_files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

constexpr int kLen = 1024;

class TruncatedFileTest : public testing_support::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        if (HasFatalFailure()) return;
        for (const char* d : {"/a/b/run/trees", "/a/b/trees", "/qs/gau"}) fs::create_directories(dir + d);
        write_file(dir + "/points.txt", "1 500 500\n");
        write_file(dir + "/windows.txt", "1 0 1000 0 1000\n");
        write_file(dir + "/qs/gau/w2.txt", "1 0 10 0 10 1 1 1 1\n");
        // A two-dimensional tree of several blocks.
        testing_support::store_stride_tree(dir + "/whole", kLen, 300, 2.0f);
    }
};

TEST_F(TruncatedFileTest, RefusedWhenOpenedByEveryMode) {
    const std::string whole = read_file(dir + "/whole");
    ASSERT_GT(whole.size(), 4u * kLen);
    const std::string run_dir = dir + "/a/b/run";
    const std::string t = dir + "/t";
    struct Mode {
        std::string cwd;
        std::string args;
        std::string file;   // where the cut file is put
        std::string input;  // standard input
        std::string name;   // the file as the program names it (default: file)
    } modes[] = {
        {dir, "insert '" + t + "' windows.txt", t, "", ""},
        {dir, "delete '" + t + "' windows.txt", t, "", ""},
        {dir, "range '" + t + "' windows.txt", t, "", ""},
        {dir, "knn '" + t + "' points.txt --k 3", t, "", ""},
        {dir, "check '" + t + "'", t, "", ""},
        {dir, "stats '" + t + "'", t, "", ""},
        {dir, "window_workload qs/gau/w2.txt '" + t + "' 10", t, "", ""},
        {dir, "influence_workload qs/gau/w2.txt '" + t + "' 10", t, "", ""},
        {dir, "range_workload qs/gau/w2.txt '" + t + "' 10", t, "", ""},
        {run_dir, "", dir + "/a/b/trees/gau", "", ".././trees/gau"},
        {run_dir, "point_query_test", run_dir + "/trees/clugau1m", "", "./trees/clugau1m"},
        {run_dir, "window_test", run_dir + "/trees/test", "", "./trees/test"},
        {run_dir, "influence_test", run_dir + "/trees/test", "", "./trees/test"},
        {dir, "shell", t, "LOAD\n" + t + "\n1024\n10\ny\nQRYSNGL\n0\n1000\n0\n1000\nEXIT\ny\n", ""},
    };
    for (std::size_t cut : {static_cast<std::size_t>(kLen), static_cast<std::size_t>(kLen / 2)}) {
        const std::string cut_file = whole.substr(0, whole.size() - cut);
        for (const Mode& m : modes) {
            SCOPED_TRACE(m.args + ", cut by " + std::to_string(cut) + " bytes");
            write_file(m.file, cut_file);
            Outcome r = run_program(m.args, {m.cwd, m.input, ""});
            EXPECT_EQ(r.status, 1);
            const std::string name = m.name.empty() ? m.file : m.name;
            const std::string said = "BlockFile: " + name + " is truncated (";
            const std::string tool_said = "cannot open tree file " + name + ": truncated (";
            EXPECT_TRUE(r.err.find(said) != std::string::npos || r.err.find(tool_said) != std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find("records retrieved"), std::string::npos) << "no query is answered: " << r.out;
            EXPECT_EQ(read_file(m.file), cut_file) << "the file is left as it is";
            fs::remove(m.file);
        }
    }
}

}  // namespace
}  // namespace quillon
