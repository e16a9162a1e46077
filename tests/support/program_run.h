// Running the built program, or a piece of the test in a child process, the way a
// script would: standard input from a text or a file, standard output and standard
// error captured whole, the exit status. Captures go to files of their own in the
// temporary folder and are removed after reading, so a run leaves nothing in the
// test's folder.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace quillon {
namespace testing_support {

// What a run said and how it ended: the exit status, or 128 + the signal that ended it
// (as a shell reports it), or -1 when it could not be run or waited for.
struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

struct RunOptions {
    std::string cwd;         // the folder the program runs in; empty: this process's own
    std::string input;       // standard input, as text
    std::string input_file;  // or this file as standard input (wins over input)
};

// The text as one word for the shell, whatever it holds (spaces, quotes, $, ...).
std::string shell_quoted(const std::string& text);

// `quillon ARGS` through the shell: args is shell text, so its words are quoted by the
// caller (shell_quoted).
Outcome run_program(const std::string& args, const RunOptions& options = RunOptions());

// `quillon ARGS` started in the background (in cwd unless it is empty), its output
// thrown away; wait_for_program gives its status as run_program's Outcome does.
pid_t start_program(const std::vector<std::string>& args, const std::string& cwd = std::string());
int wait_for_program(pid_t pid);

// body() in a forked child inside cwd, with standard output and standard error
// captured; the child exits 0 when body returns. exit() rather than _exit(), so that a
// sanitizer build's leak checker runs in the child.
Outcome run_in_child(const std::string& cwd, const std::function<void()>& body);

}  // namespace testing_support
}  // namespace quillon
