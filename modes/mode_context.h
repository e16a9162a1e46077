// Shared machinery of the scriptable modes (`quillon build|insert|delete|range|knn|check|stats`):
// the result stream, the options every mode takes, messages, opening inputs and stored trees.
//
// Output discipline: results go to `out`, a stream on the original standard output.
// While a ResultStream lives, file descriptor 1 points elsewhere, so the lines the index
// prints on standard output by itself (the block file's version line, the tree's
// statistics line) never mix with the results: with --verbose they go to the error
// stream; without, they are kept aside and dropped, except that a failed run shows
// on the error stream whatever the index printed besides its version and statistics
// lines (a heap's capacity failure, an illegal block), so a failure never loses its
// message and a run that succeeds prints nothing on stderr but warnings and progress.
// Nothing here is thread-safe; one mode runs per process.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/arg_parser.h"
#include "common/error.h"
#include "quillon/index.h"
#include "text/file_ptr.h"
#include "records/record_reader.h"

namespace quillon {
namespace tool {

// Exit statuses of every mode.
constexpr int EXIT_OK = EXIT_DONE;
constexpr int EXIT_FAILURE_RUN = EXIT_FAILED;
constexpr int EXIT_USAGE = EXIT_BAD_USAGE;

class ResultStream {
public:
    ResultStream();
    // Flushes, shows what was kept aside unless finish() was told of a success, and
    // gives file descriptor 1 back to the original standard output.
    ~ResultStream();
    ResultStream(const ResultStream&) = delete;
    ResultStream& operator=(const ResultStream&) = delete;

    // From now on the index's own lines go straight to the error stream.
    void pass_through();
    // Shows what was kept aside on the error stream now (before a failure message).
    void show_kept();
    // The run is over with this status: kept lines are dropped after a success.
    void finish(int status);

    std::FILE* out = stdout;

private:
    void drop_kept();

    int saved_fd = -1;
    std::FILE* kept = nullptr;  // the index's lines of a quiet run, until the run's end
};

// What a run did, for the --verbose summary line and the --stats file.
struct RunSummary {
    long long records = 0;  // records read from the mode's input file
    long long io = 0;       // node reads that missed the cache (0 without one)
};

// What one mode knows about its own invocation.
struct ModeContext {
    ModeContext(const char* mode_name, std::FILE* results, ResultStream* index_lines)
        : name(mode_name), out(results), stream(index_lines) {}

    const char* name;      // mode name, for messages
    std::FILE* out;        // results
    ResultStream* stream;  // the index's own lines
    bool verbose = false;
    std::string stats_path;
    RunSummary summary;
    bool parsed = false;  // the arguments were good and the run began
    // Said after a failure of this kind from the index (which option to change).
    std::string failure_hint;
    ErrorKind failure_hint_kind = ErrorKind::capacity;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// "quillon <mode>", the command a user types, for the mode's ArgParser.
std::string command_of(const ModeContext& mode);
// Declares --verbose and --stats FILE, which every mode takes.
void declare_run_options(ArgParser& args, ModeContext& mode);
// Parses; true to run. After it, --verbose takes effect.
bool parse_mode_args(ArgParser& args, ModeContext& mode, int argc, char** argv, int& status);
// The --verbose summary line and the --stats file, after the run. The run's status,
// or 1 when the statistics file could not be written.
int finish_run(ModeContext& mode, int status);

// A message "quillon <mode>: <text>" on the error stream, after whatever the index
// already printed, so the order on the terminal is the order of events.
void report(const ModeContext& mode, const std::string& text);
// report(); returns EXIT_FAILURE_RUN.
int failure(const ModeContext& mode, const std::string& text);

// The layout of a mode's text input: --format csv|tsv|ws and --header.
struct InputOptions {
    std::string format;  // empty: detected from the first record
    bool header = false;
    InputFormat get() const;
};
// Declares --format and --header for the mode's text input.
void declare_input_options(ArgParser& args, InputOptions& input);

// Opens a text input file, "-" meaning standard input; reports and returns null when
// it cannot be read.
FilePtr open_input(const ModeContext& mode, const std::string& path, const char* what);
// The input's name in messages: the path, or "standard input" for "-".
std::string input_name(const std::string& path);
// The file's size in bytes, 0 when unknown (not a regular file).
long long file_size(std::FILE* f);

// A cache size that asks for no cache object at all: the nodes are read straight from
// the file and no read is counted.
constexpr int kNoCache = -1;

// How a mode opens a stored tree read-only: with a cache of cache_blocks blocks (0
// holds nothing, so that every node read counts; kNoCache: none), waiting for a writer
// when asked to, the index's own lines on standard output (which the result stream
// keeps apart from the results).
Options reader_index_options(int cache_blocks, bool wait);

// Whether path holds a tree file the index can open: false, reported ("cannot open tree
// file PATH: ..."), when not. input_path, the mode's text input after TREE, lets the
// message say when the two were given the wrong way round.
bool usable_tree_file(const ModeContext& mode, const std::string& path, bool wait,
                      const std::string& input_path = std::string());

// Opens the stored tree at path. The file is checked first, so that a missing or
// foreign file is refused with a message that names it rather than the index's own;
// null, reported, when it is not a tree. input_path, the mode's text input after TREE,
// lets a refusal say when the two were given the wrong way round.
std::unique_ptr<Index> open_index(const ModeContext& mode, const std::string& path, const Options& options,
                                  const std::string& input_path = std::string());

// --wait: wait while another process uses the tree instead of failing at once.
void declare_wait(ArgParser& args, bool& wait);

// Whether a file system entry of that name exists (a dangling link counts).
bool path_exists(const std::string& path);

}  // namespace tool
}  // namespace quillon
