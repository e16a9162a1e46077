// The shared way of running the program: words with spaces, quotes and dollars reach it
// as they are, in a folder named so; standard input from a text or a file; statuses of
// runs that exit and of runs that are killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/text_files.h"

namespace quillon {
namespace {

using testing_support::Outcome;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::run_program;
using testing_support::shell_quoted;
using testing_support::write_file;

// One folder name that holds blanks, both kinds of quotes, a dollar, backquotes and a backslash.
// It has no slash, so it stays a single path component and can be created in one step.
const char kOddName[] = "it's a \"quoted\" $HOME `folder` \\ here";

TEST(ProgramRun, QuotedWordsReachTheShellAsTheyAre) {
    testing_support::ScratchDir dir;
    // printf %s writes its argument without reading escapes in it or adding a line end, so the
    // file must equal the word byte for byte. An unquoted * would become a list of file names, and
    // `pwd` a path.
    for (const std::string text : {"", "plain", "two words", "it's", "''", "\"$HOME\" `pwd` \\n *", kOddName}) {
        SCOPED_TRACE(text);
        const std::string cmd = "printf %s " + shell_quoted(text) + " >" + shell_quoted(dir.file("out"));
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(read_file(dir.file("out")), text);
    }
}

TEST(ProgramRun, RunsInAFolderOfAnyNameWithInputFromTextOrFile) {
    testing_support::ScratchDir scratch;
    const std::string odd = scratch.file(kOddName);
    ASSERT_TRUE(std::filesystem::create_directory(odd));
    write_file(odd + "/data " + kOddName, "1 0 1 0 1\n2 2 3 2 3\n");

    // A relative tree name lands in the folder it runs in.
    Outcome built = run_program("build " + shell_quoted("data " + std::string(kOddName)) + " t --dim 2",
                                {odd, "", ""});
    EXPECT_EQ(built.status, 0) << built.err;
    // rfind with position 0 can match only at the very start, so this asks for a prefix.
    EXPECT_EQ(built.out.rfind("tree\tdata_count", 0), 0u) << built.out;
    EXPECT_TRUE(std::filesystem::exists(odd + "/t"));

    // "exit" brings up the question, and "y" answers it.
    const std::string quit = "exit\ny\n";
    write_file(odd + "/session", quit);
    const Outcome from_text = run_program("shell", {odd, quit, ""});
    const Outcome from_file = run_program("shell", {odd, "", odd + "/session"});
    // With neither text nor file the shell meets the end of its input at once: it must leave with
    // status 0 and without asking.
    const Outcome from_nothing = run_program("shell", {odd, "", ""});
    for (const Outcome* r : {&from_text, &from_file, &from_nothing}) {
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->err, "");
    }
    EXPECT_NE(from_text.out.find("Really quit Quillon (y/n)?"), std::string::npos) << from_text.out;
    EXPECT_EQ(from_file.out, from_text.out);
    EXPECT_EQ(from_nothing.out.find("Really quit"), std::string::npos) << "no input: " << from_nothing.out;
}

TEST(ProgramRun, ChildStatusOutputAndFolder) {
    testing_support::ScratchDir scratch;
    const std::string odd = scratch.file(kOddName);
    ASSERT_TRUE(std::filesystem::create_directory(odd));
    // The bodies capture nothing, which lets the lambdas become plain function pointers. A signal
    // is reported as 128 plus its number, as shells do: SIGKILL is 9, so 137 is expected. The
    // folder is made canonical because getcwd gives a path with symbolic links resolved, and the
    // scratch folder may lie behind one.
    struct Case {
        const char* what;
        void (*body)();
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"returns", [] { std::fputs("out\n", stdout); }, 0, "out\n", ""},
        {"exits 3", [] { std::fputs("err\n", stderr); std::exit(3); }, 3, "", "err\n"},
        {"killed", [] { std::raise(SIGKILL); }, 128 + SIGKILL, "", ""},
        {"in its folder",
         [] {
             char buf[4096];
             std::fputs(::getcwd(buf, sizeof buf), stdout);
         },
         0, std::filesystem::canonical(odd).string(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run_in_child(odd, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
}  // namespace quillon
