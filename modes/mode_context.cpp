/*
 * Keeps a mode's results apart from the lines the index prints on stdout, and supplies the steps
 * around a mode's own work: parsing, messages, opening inputs and trees, the closing summary. A
 * ResultStream takes over descriptor 1 when built and gives it back when destroyed; in between,
 * stdout leads to a temporary file or, after pass_through(), to the error stream, while `out`
 * still reaches the original output. report() calls show_kept() first, so a message follows the
 * index lines that led up to it. finish_run() passes the status to the stream, which decides
 * whether kept lines are dropped or shown at destruction.
 */
#include "modes/mode_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modes/file_kind.h"
#include "modes/tree_file_check.h"

namespace quillon {
namespace tool {

// ---- Result stream ---------------------------------------------------------

namespace {

// The index's routine lines: the version line of every opened block file and the
// statistics line of every closed tree. A failed quiet run shows everything else.
bool routine_line(const std::string& line) {
    // The version line must match whole, newline included, while the statistics line needs only
    // its beginning: rfind() from position 0 can match nowhere but at the start.
    return line == "BlockFile Version 1.0\n" || line.rfind("This R-Tree contains ", 0) == 0;
}

}  // namespace

ResultStream::ResultStream() {
    // Text still buffered in stdout belongs to the original output; flushed after the switch it
    // would land in the temporary file.
    std::fflush(stdout);
    saved_fd = ::dup(STDOUT_FILENO);
    if (saved_fd < 0) return;  // no standard output to keep apart: results and messages share it
    std::FILE* f = ::fdopen(saved_fd, "w");
    kept = std::tmpfile();
    // dup2() comes last, so when either stream could not be made, descriptor 1 is still untouched.
    // `out` then stays stdout, and saved_fd is set back to -1, by which the other methods know
    // that nothing was redirected.
    if (f == nullptr || kept == nullptr || ::dup2(::fileno(kept), STDOUT_FILENO) < 0) {
        // Closing f closes saved_fd with it; the descriptor needs a close of its own only when
        // fdopen() failed.
        if (f != nullptr) {
            std::fclose(f);
        } else {
            ::close(saved_fd);
        }
        if (kept != nullptr) std::fclose(kept);
        kept = nullptr;
        saved_fd = -1;
        return;
    }
    out = f;
    // Line by line, so that the index's lines and the error messages keep their order.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void ResultStream::show_kept() {
    std::fflush(stdout);
    if (kept == nullptr) return;
    // Descriptor 1 is a duplicate of this file's descriptor, so both share one offset. Reading and
    // rewinding here also move the place where the next index line is written; without the rewind
    // after the truncation, new lines would follow a gap of null bytes.
    std::rewind(kept);
    std::string line;
    // An int, so that EOF stays distinct from a byte of value 0xFF.
    int c;
    while ((c = std::getc(kept)) != EOF) {
        line += static_cast<char>(c);
        if (c != '\n') continue;
        if (!routine_line(line)) std::fputs(line.c_str(), stderr);
        line.clear();
    }
    // A last line without a newline is shown unfiltered; after a complete last line this string is
    // empty.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // Empty it, so nothing is shown twice.
    if (::ftruncate(::fileno(kept), 0) == 0) std::rewind(kept);
}

// Descriptor 1 may still refer to the temporary file after this close. What is printed on stdout
// after a quiet success therefore goes there and is not shown.
void ResultStream::drop_kept() {
    if (kept != nullptr) std::fclose(kept);
    kept = nullptr;
}

void ResultStream::pass_through() {
    std::fflush(stdout);
    if (saved_fd < 0) return;
    // The kept lines go out before descriptor 1 moves to the error stream, so older lines stand
    // above newer ones. With kept gone, later calls of show_kept() only flush.
    show_kept();
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    drop_kept();
}

void ResultStream::finish(int status) {
    std::fflush(stdout);
    if (status == EXIT_OK) drop_kept();
}

ResultStream::~ResultStream() {
    // This flush must come before descriptor 1 is given back, or the last index lines would end up
    // among the results.
    std::fflush(stdout);
    if (saved_fd < 0) return;
    show_kept();
    std::fflush(out);
    ::dup2(saved_fd, STDOUT_FILENO);
    // Closing out also closes saved_fd, so it has to wait until dup2() has copied that descriptor
    // back to 1.
    std::fclose(out);
    drop_kept();
}

// ---- Arguments and summary -------------------------------------------------

std::string command_of(const ModeContext& mode) { return std::string("quillon ") + mode.name; }

void declare_run_options(ArgParser& args, ModeContext& mode) {
    args.flag("--verbose", mode.verbose,
              "the index's own lines and a summary line (records, io, seconds)\n"
              "on standard error")
        .option("--stats", "FILE", mode.stats_path, "write the summary as a JSON object to FILE");
}

bool parse_mode_args(ArgParser& args, ModeContext& mode, int argc, char** argv, int& status) {
    // On false the caller returns the status at once, and parsed stays false, so tool_main()
    // writes neither summary nor statistics file.
    if (!args.parse(argc, argv, status, mode.out)) return false;
    if (mode.verbose) mode.stream->pass_through();
    mode.parsed = true;
    return true;
}

int finish_run(ModeContext& mode, int status) {
    mode.stream->finish(status);
    // The clock starts when the ModeContext is built, so argument parsing is counted too.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - mode.start).count();
    if (mode.verbose) {
        std::fflush(stdout);
        std::fprintf(stderr, "quillon %s: %s, %lld records, %lld io, %.3f s\n", mode.name,
                     status == EXIT_OK ? "done" : "failed", mode.summary.records, mode.summary.io, seconds);
    }
    if (!mode.stats_path.empty()) {
        std::FILE* f = std::fopen(mode.stats_path.c_str(), "w");
        if (f == nullptr) {
            report(mode, "cannot write the statistics file " + mode.stats_path + ": " + std::strerror(errno));
            return EXIT_FAILURE_RUN;
        }
        std::fprintf(f, "{\"mode\": \"%s\", \"status\": %d, \"records\": %lld, \"io\": %lld, \"seconds\": %.6f}\n",
                     mode.name, status, mode.summary.records, mode.summary.io, seconds);
        // Cleared so that a write error found by ferror() is not explained by a stale errno; if
        // fclose() sets none, the message falls back to EIO.
        errno = 0;
        const bool written = !std::ferror(f);
        // fclose() stands first so that the file is closed even if a write had failed already. It
        // also writes out the buffer, so a full disk may show only here.
        if (std::fclose(f) != 0 || !written) {
            report(mode, "cannot write the statistics file " + mode.stats_path + ": " +
                             std::strerror(errno != 0 ? errno : EIO));
            return EXIT_FAILURE_RUN;
        }
    }
    return status;
}

// ---- Messages --------------------------------------------------------------

void report(const ModeContext& mode, const std::string& text) {
    // The index's lines, kept aside or on the error stream, come first.
    if (mode.stream != nullptr) mode.stream->show_kept();
    std::fflush(stdout);
    std::fprintf(stderr, "quillon %s: %s\n", mode.name, text.c_str());
}

int failure(const ModeContext& mode, const std::string& text) {
    report(mode, text);
    return EXIT_FAILURE_RUN;
}

// ---- Inputs ----------------------------------------------------------------

InputFormat InputOptions::get() const {
    // With an empty format none of the tests matches, and fields keeps InputFormat's own default.
    InputFormat f;
    f.header = header;
    if (format == "csv") f.fields = TextFormat::csv;
    if (format == "tsv") f.fields = TextFormat::tsv;
    if (format == "ws") f.fields = TextFormat::whitespace;
    return f;
}

void declare_input_options(ArgParser& args, InputOptions& input) {
    args.choice("--format", "F", input.format, {"ws", "csv", "tsv"},
                "fields separated by blanks or tabs (ws), by commas (csv) or by tabs\n"
                "(tsv); default: csv when the first record holds a comma, else ws")
        .flag("--header", input.header, "skip the input's first line (lines starting with # are always skipped)");
}

std::string input_name(const std::string& path) { return path == "-" ? "standard input" : path; }

FilePtr open_input(const ModeContext& mode, const std::string& path, const char* what) {
    if (path == "-") return FilePtr(stdin);
    // On some systems fopen() opens a directory for reading and only the first read fails, hence
    // the test beforehand. If stat() itself fails, fopen() below supplies the reason.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        failure(mode, std::string("cannot open ") + what + " " + path + ": it is a directory");
        return FilePtr();
    }
    FilePtr f(std::fopen(path.c_str(), "r"));
    if (f == nullptr) failure(mode, std::string("cannot open ") + what + " " + path + ": " + std::strerror(errno));
    return f;
}

long long file_size(std::FILE* f) {
    struct stat st;
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<long long>(st.st_size);
}

// ---- Trees -----------------------------------------------------------------

bool path_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void declare_wait(ArgParser& args, bool& wait) {
    args.flag("--wait", wait, "wait while another process uses TREE (default: exit 1 at once)");
}

bool usable_tree_file(const ModeContext& mode, const std::string& path, bool wait, const std::string& input_path) {
    TreeFileInfo info;
    std::string problem = tree_file_problem(path, info, wait);
    if (!problem.empty()) {
        if (looks_like_text_data(path)) {
            // The swap is suggested only when both sides fit: TREE looks like text and the input
            // is a tree. So `quillon knn points.csv data.tree` is answered with `quillon knn
            // data.tree points.csv`. Standard input has no path to test.
            if (!input_path.empty() && input_path != "-" && is_tree_file(input_path)) {
                failure(mode, path + " looks like a text data set; did you mean `quillon " + mode.name + " " +
                                  input_path + " " + path + "`?");
                return false;
            }
            problem += "; it looks like a text data set";
        }
        failure(mode, "cannot open tree file " + path + problem);
        return false;
    }
    return true;
}

Options reader_index_options(int cache_blocks, bool wait) {
    Options o;
    // kNoCache (-1) becomes 0 blocks with no_cache set, while a plain 0 leaves no_cache false: a
    // cache that holds nothing but still counts reads.
    o.cache_blocks = cache_blocks > 0 ? cache_blocks : 0;
    o.no_cache = cache_blocks == kNoCache;
    o.read_only = true;
    o.wait = wait;
    o.report = stdout;
    return o;
}

std::unique_ptr<Index> open_index(const ModeContext& mode, const std::string& path, const Options& options,
                                  const std::string& input_path) {
    if (!usable_tree_file(mode, path, options.wait, input_path)) return nullptr;
    return Index::open(path, options);
}

}  // namespace tool
}  // namespace quillon
