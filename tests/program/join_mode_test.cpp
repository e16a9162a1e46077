// `quillon join`, driven as a script would: trees built by the program from small grid
// data sets, the sorted pairs and the summary read back, against a brute-force join.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "search/join_fixture.h"
#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/tab_rows.h"
#include "support/text_files.h"

namespace quillon {
namespace {

using join_testing::Obj;
using join_testing::Pairs;
using testing_support::Outcome;
using testing_support::Row;
using testing_support::shell_quoted;
using testing_support::tsv;

// Runs the real program on files in the test's scratch directory. A test makes trees with tree(),
// passes their paths to quillon(), and takes the printed table apart with read_output().
class JoinModeTest : public testing_support::ScratchDirTest {
protected:
    Outcome quillon(const std::string& args) const { return testing_support::run_program(args); }

    // The objects as a data-set file, built into a tree by the program.
    std::string tree(const std::string& name, const std::vector<Obj>& objs, const std::string& how) const {
        // Both files take their name from the argument, so two trees in one test need different
        // names or the second overwrites the first.
        const std::string data = path(name + ".txt");
        std::FILE* f = std::fopen(data.c_str(), "w");
        for (const Obj& o : objs) {
            std::fprintf(f, "%d", o.id);
            // Nine significant digits let the program read back exactly the floats that the
            // brute-force join works on.
            for (float x : o.mbr) std::fprintf(f, " %.9g", static_cast<double>(x));
            std::fputc('\n', f);
        }
        // The file must be closed, and so flushed, before the program reads it.
        std::fclose(f);
        const std::string t = path(name + ".rt");
        const Outcome r = quillon("build " + shell_quoted(data) + " " + shell_quoted(t) + " " + how);
        EXPECT_EQ(r.status, 0) << r.err;
        // The path goes back unquoted; callers quote it for the shell and use it bare in expected
        // messages.
        return t;
    }

    // The pair rows between the two headers, and the summary row after the second.
    static void read_output(const std::string& out, Pairs& pairs, Row& summary_header, Row& summary) {
        const std::vector<Row> rows = tsv(out);
        // A failed ASSERT leaves only this helper, not the calling test, and the caller's rows may
        // then still be empty.
        ASSERT_GE(rows.size(), 3u);
        ASSERT_EQ(rows[0], (Row{"id_a", "id_b"}));
        // Leaves out the first row and the last two. A join without pairs prints three rows, and 1
        // + 2 < 3 is false, so nothing is added; with five rows, rows 1 and 2 are the pairs.
        for (std::size_t i = 1; i + 2 < rows.size(); i++) pairs.emplace_back(std::stoi(rows[i][0]), std::stoi(rows[i][1]));
        summary_header = rows[rows.size() - 2];
        summary = rows.back();
    }
};

TEST_F(JoinModeTest, SortedPairsThenTheSummary) {
    const std::vector<Obj> a = join_testing::grid_objects(21, 900, 2);
    const std::vector<Obj> b = join_testing::grid_objects(22, 300, 2);
    const std::string ta = tree("a", a, "--block-length 256");
    // Another block length and packing than A's, so the join has to work on two trees of different
    // layout.
    const std::string tb = tree("b", b, "--block-length 512 --pack hilbert");
    struct Case {
        const char* args;
        Pairs want;
    } cases[] = {
        {"", join_testing::brute_join(a, b, 0)},
        {" --within 1.5 --cache 20 --cache-b 5", join_testing::brute_join(a, b, 1.5)},
        // One cache for both, though their block lengths differ: B gets one of its own.
        {" --cache 3", join_testing::brute_join(a, b, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string args = "join " + shell_quoted(ta) + " " + shell_quoted(tb) + c.args;
        const Outcome r = quillon(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        Pairs pairs;
        Row header, summary;
        read_output(r.out, pairs, header, summary);
        EXPECT_EQ(pairs, c.want);  // sorted, as brute_join's are
        EXPECT_EQ(header, (Row{"pairs", "io_a", "io_b"}));
        // Stops the test before the indexing below if the output could not be taken apart.
        ASSERT_EQ(summary.size(), 3u);
        EXPECT_EQ(summary[0], std::to_string(c.want.size()));
        EXPECT_GT(std::stoi(summary[1]), 1);
        EXPECT_GT(std::stoi(summary[2]), 1);
        // --count: the same summary alone; --verbose adds the seconds.
        const Outcome counted = quillon(args + " --count");
        // The read counts must match too: counting leaves out the list of pairs but costs the same
        // reads.
        EXPECT_EQ(counted.out, "pairs\tio_a\tio_b\n" + summary[0] + "\t" + summary[1] + "\t" + summary[2] + "\n");
        const std::vector<Row> verbose = tsv(quillon(args + " --count --verbose").out);
        ASSERT_EQ(verbose.size(), 2u);
        EXPECT_EQ(verbose[0], (Row{"pairs", "io_a", "io_b", "seconds"}));
        // The seconds change from run to run, so only the first three columns are compared.
        EXPECT_EQ(Row(verbose[1].begin(), verbose[1].begin() + 3), summary);
    }
}

TEST_F(JoinModeTest, SelfJoin) {
    const std::vector<Obj> s = join_testing::grid_objects(23, 600, 2);
    const std::string t = tree("s", s, "--block-length 256");
    const Outcome r = quillon("join " + shell_quoted(t) + " " + shell_quoted(t) + " --self --cache 10");
    ASSERT_EQ(r.status, 0) << r.err;
    Pairs pairs;
    Row header, summary;
    read_output(r.out, pairs, header, summary);
    EXPECT_EQ(pairs, join_testing::brute_self_join(s, 0, false));
    EXPECT_EQ(summary[2], "0");  // every read counts on A
}

// 7000 copies of one box joined with themselves: 49 million pairs, more than a memory
// limit of 300 MB holds. The run says so and what helps; --count still answers.
TEST_F(JoinModeTest, PairsBeyondMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
    std::vector<Obj> same;
    // Every box meets every box, itself included, and both orders count, since the join runs
    // without --self: 7000 * 7000 = 49000000 pairs.
    for (int i = 1; i <= 7000; i++) same.push_back({i, {0, 1, 0, 1}});
    const std::string t = shell_quoted(tree("same", same, "--pack str"));
    const std::string out = path("out"), err = path("err");
    // The limit is set in a shell so that it binds the program and not the test. ulimit -v counts
    // in kilobytes, so 300000 is about 300 MB, while 49 million pairs of 4-byte ints need 392 MB.
    // exec replaces the shell with the program, whose exit status then comes back directly.
    const int w = std::system(("ulimit -v 300000 && exec " + shell_quoted(QUILLON_BINARY) + " join " + t + " " + t +
                               " >" + shell_quoted(out) + " 2>" + shell_quoted(err))
                                  .c_str());
    // WEXITSTATUS has a meaning only for a process that exited normally; one killed by a signal
    // fails here.
    ASSERT_TRUE(WIFEXITED(w));
    EXPECT_EQ(WEXITSTATUS(w), 1);
    // Not even the header may be printed before the failure, so a script never sees part of a
    // table.
    EXPECT_EQ(testing_support::read_file(out), "");
    const std::string said = testing_support::read_file(err);
    // The number of pairs kept depends on how memory ran out, so only the text on either side of
    // it is checked.
    EXPECT_EQ(said.rfind("quillon join: the pairs do not fit in memory (", 0), 0u) << said;
    EXPECT_NE(said.find(" kept so far); --count counts them without keeping them\n"), std::string::npos) << said;
    const Outcome counted = quillon("join " + t + " " + t + " --count");
    const std::vector<Row> rows = tsv(counted.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][0], "49000000");
}

// Status 2 stands for a command line that is wrong in itself, status 1 for trees that cannot be
// opened or joined. The second case also differs in dimension, yet must get the --self message,
// which fixes the order of those two checks.
TEST_F(JoinModeTest, Refusals) {
    const std::string t2 = tree("two", join_testing::grid_objects(1, 40, 2), "");
    const std::string t3 = tree("three", join_testing::grid_objects(2, 40, 3), "");
    // The messages name the plain path, so the quoted forms serve only the command lines.
    const std::string q2 = shell_quoted(t2), q3 = shell_quoted(t3);
    struct Case {
        std::string args;
        int status;
        std::string first_line;
    } cases[] = {
        {q2 + " " + q3, 1,
         "quillon join: A (" + t2 + ") is a 2-d tree and B (" + t3 + ") a 3-d one: a join needs two trees of one "
                                                                      "dimension"},
        {q2 + " " + q3 + " --self", 2, "quillon join: --self joins a tree with itself: A and B must name the same file"},
        {q2 + " " + q2 + " --self --cache-b 3", 2, "quillon join: option --cache-b does not go with --self"},
        {q2 + " " + q2 + " --within -0.5", 2, "quillon join: invalid value '-0.5' for --within: a number >= 0 is needed"},
        {q2 + " " + shell_quoted(path("none.rt")), 1,
         "quillon join: cannot open tree file " + path("none.rt") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = quillon("join " + c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // Only the first line is compared, so more text may follow it. If there is no newline,
        // find gives npos and substr takes the whole text.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    }
}

}  // namespace
}  // namespace quillon
