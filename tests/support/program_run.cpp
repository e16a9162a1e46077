/*
 * Output is gathered through temporary files: run_program leaves the redirections to the shell,
 * run_in_child forks and redirects the descriptors itself, and both read the files back after the
 * wait, while the CaptureFile objects still hold them. A return before the wait succeeds leaves
 * the Outcome's texts empty and its status -1. start_program captures nothing and returns at once;
 * its pid is meant for wait_for_program.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/text_files.h"

namespace quillon {
namespace testing_support {
namespace {

// An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// A new empty file of the temporary folder, removed when this goes; empty path when
// none could be made.
class CaptureFile {
public:
    explicit CaptureFile(const char* what) {
        std::string templ = ::testing::TempDir() + "quillon_" + what + "_XXXXXX";
        // mkstemp replaces the X's in place, so it needs the string's own writable characters.
        // Only the name is kept, because the file is opened again by path.
        const int fd = ::mkstemp(&templ[0]);
        if (fd < 0) return;
        ::close(fd);
        path_ = templ;
    }
    ~CaptureFile() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    // A copy would remove the file while the other object still names it.
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

std::string shell_quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote closes the word, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

Outcome run_program(const std::string& args, const RunOptions& options) {
    Outcome r;
    CaptureFile in("stdin"), out("stdout"), err("stderr");
    if (in.path().empty() || out.path().empty() || err.path().empty()) return r;
    write_file(in.path(), options.input);
    std::string cmd;
    // With && a failed cd keeps the program from running in the wrong folder. The redirections are
    // opened after the cd, so a relative input_file is looked up in options.cwd.
    if (!options.cwd.empty()) cmd = "cd " + shell_quoted(options.cwd) + " && ";
    cmd += shell_quoted(QUILLON_BINARY) + " " + args + " <" +
           shell_quoted(options.input_file.empty() ? in.path() : options.input_file) + " >" +
           shell_quoted(out.path()) + " 2>" + shell_quoted(err.path());
    const int w = std::system(cmd.c_str());
    if (w == -1) return r;
    r.status = status_of(w);
    r.out = read_file(out.path());
    r.err = read_file(err.path());
    return r;
}

pid_t start_program(const std::vector<std::string>& args, const std::string& cwd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // _exit leaves the stdio buffers copied from the parent unflushed, so its pending text is
        // not printed twice.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The pointers borrow the strings of args, which outlive the execv call; the list must end
        // in a null pointer.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(QUILLON_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(QUILLON_BINARY, argv.data());
        ::_exit(127);
    }
    return pid;
}

int wait_for_program(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return status_of(status);
}

Outcome run_in_child(const std::string& cwd, const std::function<void()>& body) {
    Outcome r;
    CaptureFile out("stdout"), err("stderr");
    if (out.path().empty() || err.path().empty()) return r;
    // What this process has buffered must not be written a second time by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Both files are opened before the chdir, so a relative temporary path still resolves.
        const int o = ::open(out.path().c_str(), O_WRONLY | O_TRUNC);
        const int e = ::open(err.path().c_str(), O_WRONLY | O_TRUNC);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(125);
        body();
        // exit flushes what body printed into the capture files. It does not unwind this stack, so
        // the child's CaptureFile copies do not remove files the parent has yet to read.
        std::exit(0);
    }
    int w = 0;
    if (pid < 0 || ::waitpid(pid, &w, 0) != pid) return r;
    r.status = status_of(w);
    r.out = read_file(out.path());
    r.err = read_file(err.path());
    return r;
}

}  // namespace testing_support
}  // namespace quillon
