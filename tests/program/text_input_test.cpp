// Text input the way data comes: comma- and tab-separated files with a header line and
// comments, standard input and pipes, and two files given in the wrong order. Driven
// as a script would drive the program, results compared with the plain layout's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/tab_rows.h"
#include "support/text_files.h"

namespace quillon {
namespace {

using testing_support::Outcome;
using testing_support::read_file;
using testing_support::RunOptions;
using testing_support::shell_quoted;
using testing_support::write_file;

class TextInputTest : public testing_support::ScratchDirTest {
protected:
    Outcome quillon(const std::string& args, const RunOptions& o = RunOptions()) const {
        return testing_support::run_program(args, o);
    }
    std::string q(const std::string& name) const { return shell_quoted(path(name)); }

    // `producer | quillon args`: standard input is a pipe, which cannot seek.
    Outcome piped(const std::string& producer, const std::string& args) const {
        const std::string out = path(".out"), err = path(".err");
        const std::string cmd = producer + " | " + shell_quoted(QUILLON_BINARY) + " " + args + " >" +
                                shell_quoted(out) + " 2>" + shell_quoted(err);
        Outcome r;
        const int w = std::system(cmd.c_str());
        r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    // n rectangles in three layouts: plain, csv with a header and comments, tsv with a header.
    void write_data(int n) const {
        std::string ws, csv = "id,xmin,xmax,ymin,ymax\r\n# made by the test\n", tsv = "id\txmin\txmax\tymin\tymax\n";
        for (int i = 1; i <= n; i++) {
            const int x = (i * 37) % 1000, y = (i * 91) % 1000, w = i % 7;
            const std::string v[4] = {std::to_string(x), std::to_string(x + w) + ".5", std::to_string(y),
                                      std::to_string(y + w)};
            ws += std::to_string(i) + " " + v[0] + " " + v[1] + " " + v[2] + " " + v[3] + "\n";
            csv += std::to_string(i) + "," + v[0] + ", " + v[1] + "," + v[2] + "," + v[3] + "\r\n";
            tsv += std::to_string(i) + "\t" + v[0] + "\t" + v[1] + "\t" + v[2] + "\t" + v[3] + "\n";
            if (i % 50 == 0) csv += "\n#  a comment line\n";
        }
        write_file(path("d.txt"), ws);
        write_file(path("d.csv"), csv);
        write_file(path("d.tsv"), tsv);
    }
};

TEST_F(TextInputTest, CsvAndTsvWithHeaderCommentsAndStandardInputGiveTheSameTrees) {
    write_data(300);
    ASSERT_EQ(quillon("build " + q("d.txt") + " " + q("ref") + " --block-length 256").status, 0);
    const std::string ref = read_file(path("ref"));
    struct Case {
        const char* name;
        std::string args;  // after `build`, before the tree
        RunOptions input;
    } cases[] = {
        {"csv file, detected", q("d.csv") + " --header", {}},
        {"csv file, told", q("d.csv") + " --header --format csv", {}},
        {"tsv file", q("d.tsv") + " --header --format tsv", {}},
        {"tsv read as whitespace", q("d.tsv") + " --header", {}},
        {"csv on standard input", "- --header", {"", "", path("d.csv")}},
        {"tsv on /dev/stdin", "/dev/stdin --format=tsv --header", {"", "", path("d.tsv")}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tree = "t" + std::to_string(n++);
        Outcome r = quillon("build " + c.args + " " + q(tree) + " --block-length 256", c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(testing_support::tsv(r.out)[1][1], "300");
        EXPECT_EQ(read_file(path(tree)), ref) << "the same records make the same tree file";
    }

    // Queries read the same layouts, from files and standard input, with the same answers.
    write_file(path("w.txt"), "1 0 500 0 500\n2 100 101 800 900\n");
    write_file(path("w.csv"), "query,xlo,xhi,ylo,yhi\n1,0,500,0,500\n# the second\n2,100,101,800,900\n");
    write_file(path("p.txt"), "1 10 10\n2 700 300\n");
    write_file(path("p.tsv"), "# points\n1\t10\t10\n2\t700\t300\n");
    Outcome range_ref = quillon("range " + q("ref") + " " + q("w.txt") + " --ids");
    Outcome knn_ref = quillon("knn " + q("ref") + " " + q("p.txt") + " --k 4");
    ASSERT_EQ(range_ref.status, 0) << range_ref.err;
    ASSERT_EQ(knn_ref.status, 0) << knn_ref.err;
    EXPECT_EQ(quillon("range " + q("ref") + " " + q("w.csv") + " --ids --header").out, range_ref.out);
    EXPECT_EQ(quillon("range " + q("ref") + " - --ids --header", {"", "", path("w.csv")}).out, range_ref.out);
    EXPECT_EQ(quillon("knn " + q("ref") + " " + q("p.tsv") + " --k 4 --format tsv").out, knn_ref.out);
    EXPECT_EQ(quillon("knn " + q("ref") + " - --k 4", {"", "1 10 10\n2 700 300\n", ""}).out, knn_ref.out);

    // insert and delete too: deleting the csv records from a copy leaves an empty tree.
    write_file(path("copy"), ref);
    Outcome del = quillon("delete " + q("copy") + " - --header", {"", "", path("d.csv")});
    ASSERT_EQ(del.status, 0) << del.err;
    EXPECT_EQ(del.out, "records\tremoved\tnot_found\n300\t300\t0\n");
    Outcome ins = quillon("insert " + q("copy") + " " + q("d.tsv") + " --header --format tsv");
    ASSERT_EQ(ins.status, 0) << ins.err;
    EXPECT_EQ(ins.out, "records\tdata_count\n300\t300\n");

    // A refusal in the csv layout names the file and the line as before.
    write_file(path("bad.csv"), "id,a,b,c,d\n1,0,1,0,1\n2,0,1,,1\n");
    Outcome bad = quillon("build " + q("bad.csv") + " " + q("bad") + " --header");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "quillon build: " + path("bad.csv") + ", line 3: value 3 is empty; " + path("bad") +
                           " is left as it was\n");
    Outcome bad_stdin = quillon("insert " + q("copy") + " -", {"", "1 0 1 0 1\n2 0 1 0\n", ""});
    EXPECT_EQ(bad_stdin.status, 1);
    EXPECT_EQ(bad_stdin.err,
              "quillon insert: standard input, line 2: 3 numbers after the identifier; a 2-d data set holds 4: low "
              "and high per dimension; the tree is left as it was\n");
}

// A pipe cannot be rewound: the record read to find the dimension must not be lost.
TEST_F(TextInputTest, EveryRecordOfAPipeIsRead) {
    write_data(300);
    const std::string head = "head -100 " + q("d.txt");
    for (const std::string& args : {"build /dev/stdin " + q("a"), "build - " + q("b") + " --pack str",
                                    "build - " + q("c") + " --dim 2", "build /dev/stdin " + q("d") + " --pack hilbert"}) {
        Outcome r = piped(head, args);
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(testing_support::tsv(r.out)[1][1], "100") << args;
    }
    Outcome ins = piped("tail -n 200 " + q("d.txt"), "insert " + q("a") + " -");
    ASSERT_EQ(ins.status, 0) << ins.err;
    EXPECT_EQ(ins.out, "records\tdata_count\n200\t300\n");
    Outcome knn = piped("printf '1 0 0\\n2 5 5\\n'", "knn " + q("a") + " /dev/stdin --k 1");
    ASSERT_EQ(knn.status, 0) << knn.err;
    EXPECT_EQ(testing_support::tsv(knn.out).size(), 3u);
}

// Files given in the wrong order are named as such; nothing is written.
TEST_F(TextInputTest, SwappedTreeAndDataAreNamed) {
    write_data(120);
    ASSERT_EQ(quillon("build " + q("d.txt") + " " + q("t")).status, 0);
    const std::string tree = read_file(path("t")), data = read_file(path("d.txt"));
    const std::string t = path("t"), d = path("d.txt");
    struct Case {
        std::string args;
        std::string err;
    } cases[] = {
        {"insert " + q("d.txt") + " " + q("t"),
         "quillon insert: " + d + " looks like a text data set; did you mean `quillon insert " + t + " " + d + "`?\n"},
        {"delete " + q("d.txt") + " " + q("t"),
         "quillon delete: " + d + " looks like a text data set; did you mean `quillon delete " + t + " " + d + "`?\n"},
        {"range " + q("d.txt") + " " + q("t"),
         "quillon range: " + d + " looks like a text data set; did you mean `quillon range " + t + " " + d + "`?\n"},
        {"knn " + q("d.txt") + " " + q("t") + " --k 2",
         "quillon knn: " + d + " looks like a text data set; did you mean `quillon knn " + t + " " + d + "`?\n"},
        {"build " + q("t") + " " + q("d.txt") + " --force",
         "quillon build: " + t + " is a tree file, not a text data set; did you mean `quillon build " + d + " " + t +
             "`?\n"},
        // Text where the tree should be, but no tree beside it: the usual refusal, with a hint.
        {"range " + q("d.txt") + " " + q("d.txt"),
         "quillon range: cannot open tree file " + d +
             ": not a tree file (stored block length 926097457); it looks like a text data set\n"},
    };
    for (const Case& c : cases) {
        Outcome r = quillon(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_EQ(read_file(path("t")), tree);
    EXPECT_EQ(read_file(path("d.txt")), data);

    // Standard input is for the data; a tree needs a name.
    Outcome dash = quillon("build " + q("d.txt") + " -", {dir, "", ""});
    EXPECT_EQ(dash.status, 2);
    EXPECT_EQ(dash.err.substr(0, dash.err.find('\n')),
              "quillon build: TREE must name a file; - (standard input) is for DATA");
    EXPECT_EQ(read_file(path("-"), "<none>"), "<none>") << "no file named -";
}

}  // namespace
}  // namespace quillon
