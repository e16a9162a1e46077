// The program's messages where people read them: each row of the documentation's
// table of common mistakes is run, and every text it quotes must be what the program
// prints; and the block file's own texts are followed by a line naming the file and
// the reason, for an ordinary user as for root.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "quillon/version.h"
#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/text_files.h"

namespace quillon {
namespace {

using testing_support::read_file;
using testing_support::shell_quoted;

// The quoted texts of a markdown table cell: `code` and ``code with a ` inside``.
std::vector<std::string> quotes_of(const std::string& cell) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while ((i = cell.find('`', i)) != std::string::npos) {
        const bool doubled = cell.compare(i, 2, "``") == 0;
        const std::string fence = doubled ? "``" : "`";
        const std::size_t start = i + fence.size();
        const std::size_t end = cell.find(fence, start);
        if (end == std::string::npos) break;
        std::string text = cell.substr(start, end - start);
        if (doubled) text = text.substr(1, text.size() - 2);  // the blanks inside the fences
        out.push_back(text);
        i = end + fence.size();
    }
    return out;
}

// The parts of a quote between its elisions ("…"), trimmed.
std::vector<std::string> fragments_of(const std::string& quote) {
    std::vector<std::string> out;
    const std::string ellipsis = "\u2026";
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = quote.find(ellipsis, start);
        std::string part = quote.substr(start, at == std::string::npos ? std::string::npos : at - start);
        const std::size_t a = part.find_first_not_of(' '), b = part.find_last_not_of(' ');
        if (a != std::string::npos) out.push_back(part.substr(a, b - a + 1));
        if (at == std::string::npos) break;
        start = at + ellipsis.size();
    }
    return out;
}

// The first cells of the table's rows.
std::vector<std::string> message_cells(const std::string& markdown) {
    std::vector<std::string> cells;
    std::stringstream lines(markdown);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        // The first cell ends at the first " | " outside a quote.
        std::size_t i = 2;
        bool quoted = false;
        for (; i < line.size(); i++) {
            if (line[i] == '`') quoted = !quoted;
            if (!quoted && line.compare(i, 3, " | ") == 0) break;
        }
        cells.push_back(line.substr(2, i - 2));
    }
    return cells;
}

class MessagesTest : public testing_support::ScratchDirTest {
protected:
    struct Result {
        int status = -1;
        std::string text;  // standard output, then standard error
    };
    // `sh -c script` in folder (made fresh), with $Q the program and $D the scratch folder.
    Result sh(const std::string& folder, const std::string& script) const {
        const std::string cwd = path(folder);
        ::mkdir(cwd.c_str(), 0755);
        const std::string out = path(folder + ".out"), err = path(folder + ".err");
        const std::string cmd = "cd " + shell_quoted(cwd) + " && Q=" + shell_quoted(QUILLON_BINARY) +
                                " D=" + shell_quoted(dir) + " sh -c " + shell_quoted(script) + " </dev/null >" +
                                shell_quoted(out) + " 2>" + shell_quoted(err);
        Result r;
        const int w = std::system(cmd.c_str());
        r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
        r.text = read_file(out) + read_file(err);
        return r;
    }
};

TEST_F(MessagesTest, TheCommonMistakesTableQuotesTheProgram) {
    // A 2-d tree t of 3000 rectangles in 256-byte blocks, its data d.txt, and the same
    // as 5-d: what the rows' scripts start from ($D/...).
    ASSERT_EQ(sh("setup", "$Q generate data --dist uniform --count 3000 --seed 5 -o $D/d.txt && "
                          "$Q build $D/d.txt $D/t --block-length 256 && "
                          "$Q generate data --dist uniform --dim 5 --count 50 -o $D/d5.txt && $Q build $D/d5.txt $D/t5 && $Q build $D/d.txt $D/t1k")
                  .status,
              0);
    struct Case {
        const char* row;  // a text of the row's first cell that tells it from the others
        const char* script;
    } cases[] = {
        {"trees/gau: No such file", "$Q"},
        {"unknown mode 'bogus'", "$Q bogus; $Q biuld"},
        {"for --cache", "echo '1 0 1 0 1' >w.txt; $Q range $D/t w.txt --cache x"},
        {"unknown option '--K'", "echo '1 0 0' >p.txt; $Q knn $D/t p.txt --K 3"},
        {"looks like a text data set", "cp $D/t t; cp $D/d.txt d.txt; $Q insert d.txt t"},
        {"dimension 1, from the first record", "echo '1 5 7' >p.txt; $Q build p.txt t1"},
        {"(--dim 2)", "echo '1 1 2 3 4 5 6 7 8 9 10' >p5.txt; $Q build p5.txt t2 --dim 2"},
        {"w.txt, line 3: 8 numbers", "printf '1 0 1 0 1\\n2 0 1 0 1\\n3 0 1 0 1 0 0 0 0\\n' >w.txt; $Q range $D/t w.txt"},
        {"p.txt, line 1: 4 numbers", "echo '1 0 1 0 1' >p.txt; $Q knn $D/t p.txt --k 1"},
        {"'4711.27246' is not an integer", "printf '1 0 1 0 1\\n4711.27246 1 2 3\\n' >d.txt; $Q build d.txt t3"},
        {"'id' is not an integer", "printf 'id x0 x1 y0 y1\\n1 0 1 0 1\\n' >d.txt; $Q build d.txt t4"},
        {"'nan', is not a finite float",
         "printf '1 0 1 0 1\\n2 nan 1 0 1\\n' >a.txt; $Q build a.txt t5; printf '1 0 1 0 1\\n2 3 1 0 1\\n' >b.txt; "
         "$Q build b.txt t6"},
        {"longer than 1048576 bytes",
         "printf '1 0 1 0 1\\n2 0 1 0 1\\n3 0 1 0 1\\n' >l.txt; head -c 1100000 /dev/zero | tr '\\0' ' ' >>l.txt; "
         "$Q build l.txt t7"},
        {"f.txt: no records", ": >f.txt; $Q range $D/t f.txt"},
        {"quillon window_workload:",
         "echo '1 5 4 0 1 0 0 0 0' >w.txt; $Q window_workload w.txt $D/t1k 10; echo '1 0 1 0 1' >v.txt; "
         "$Q window_workload v.txt $D/t1k 10"},
        {"tree file t5 is 5-d", "cp $D/t5 t5; echo '1 0 0 0 0 1 1 1 1' >m.txt; $Q influence_workload m.txt t5 10"},
        {"tree file t exists", "cp $D/t t; $Q build $D/d.txt t"},
        {"heap size exceeded.", "echo '1 5000 5000' >p.txt; $Q knn $D/t p.txt --k 50 --search df --heap 5"},
        {"./trees/uniform", "mkdir -p ds x/y && : >ds/uniform.txt && cd x/y && $Q build_uniform_tree"},
        {"Schreibfehler",
         "cp $D/d.txt d.txt; printf 'BUILD\\nnone/t\\nd.txt\\n2\\n1024\\n0\\ny\\nEXIT\\ny\\n' | $Q shell"},
        {"cannot write standard output", "echo '1 0 1 0 1' >w.txt; $Q range $D/t w.txt >/dev/full"},
        {"file too short for a block file prefix", "echo t >t; printf 'LOAD\\nt\\n\\n\\ny\\nEXIT\\ny\\n' | $Q shell"},
    };
    const std::vector<std::string> cells =
        message_cells(read_file(std::string(QUILLON_SOURCE_DIR) + "/docs/common-mistakes.md"));
    ASSERT_GE(cells.size(), 10u) << "the table was not found";
    std::vector<bool> used(sizeof cases / sizeof cases[0], false);
    int n = 0;
    for (const std::string& cell : cells) {
        SCOPED_TRACE(cell);
        std::size_t which = used.size();
        for (std::size_t c = 0; c < used.size(); c++)
            if (cell.find(cases[c].row) != std::string::npos) which = c;
        ASSERT_NE(which, used.size()) << "a row of docs/common-mistakes.md that no case here runs";
        used[which] = true;
        Result r = sh("row" + std::to_string(n++), cases[which].script);
        for (const std::string& quote : quotes_of(cell))
            for (const std::string& fragment : fragments_of(quote))
                EXPECT_NE(r.text.find(fragment), std::string::npos) << "'" << fragment << "' in:\n" << r.text;
    }
    for (std::size_t c = 0; c < used.size(); c++) EXPECT_TRUE(used[c]) << "no row for the case " << cases[c].row;
}

// The specified German text, then one line with the file and the reason; the failure
// ends the run with status 1 and leaves no file. Run as an ordinary user, since root
// may create files in a folder it cannot write. (Blocks zu kurz, which the shell's
// prompts keep from being reached, is tested on the block file itself.)
TEST_F(MessagesTest, TheBlockFilesTextsAreFollowedByTheFileAndTheReason) {
    std::string as_user;
    if (::geteuid() == 0) {
        if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv to become nobody";
        as_user = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(sh("ro", "echo '1 0 1 0 1' >d.txt && chmod 0555 . && chmod 0644 d.txt").status, 0);
    // The shell's BUILD builds under a temporary name; the message names the tree.
    Result r = sh("ro", "printf 'BUILD\\nt\\nd.txt\\n2\\n1024\\n0\\ny\\n' | " + as_user + "$Q shell >/dev/null");
    EXPECT_EQ(r.status, 1) << r.text;
    EXPECT_EQ(r.text, "BlockFile::new_file: Schreibfehler\ncannot create tree file t: Permission denied\n");
    EXPECT_EQ(read_file(path("ro/t"), "<none>"), "<none>");
    ::chmod(path("ro").c_str(), 0755);
}

// -V is --version; both name the version and the commit. A wrong argument prints one
// line and the mode's synopsis, not its whole help.
TEST_F(MessagesTest, VersionAndShortUsageErrors) {
    Result v = sh("v", "$Q --version; $Q -V");
    ASSERT_EQ(v.status, 0);
    const std::string line = v.text.substr(0, v.text.find('\n') + 1);
    EXPECT_EQ(v.text, line + line);
    EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(
        "quillon " QUILLON_VERSION_STRING " \\(commit ([0-9a-f]{12}(-dirty)?|unknown)\\)\n"))(line))
        << line;

    Result bad = sh("bad", "$Q knn t p.txt --k x");
    EXPECT_EQ(bad.status, 2);
    const std::string first = "quillon knn: invalid value 'x' for --k: an integer in 1 .. 1000000 is needed\n";
    EXPECT_EQ(bad.text.substr(0, first.size()), first);
    EXPECT_EQ(bad.text.substr(first.size(), 24), "usage: quillon knn TREE ");
    EXPECT_NE(bad.text.find("\n       quillon knn --help\n"), std::string::npos) << bad.text;
    EXPECT_EQ(bad.text.find("Runs one"), std::string::npos) << "the help's summary is not repeated";
    EXPECT_EQ(bad.text.back(), '\n');
    EXPECT_EQ(bad.text.find("\n\n"), std::string::npos) << bad.text;
}

}  // namespace
}  // namespace quillon
