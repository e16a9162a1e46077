// Shared machinery of the scriptable modes (`quillon build|insert|delete|range|knn|check|stats`):
// argument parsing, the result stream, reading records of text files, opening stored trees.
//
// Output discipline: while a ResultStream lives, file descriptor 1 points at the error
// stream, so every line the index prints on standard output by itself (the block file's
// version line, build progress, the tree's statistics line, the heap's capacity failures)
// lands on standard error; the mode writes its tab-separated results to `out`, a stream
// on the original standard output. Nothing here is thread-safe; one mode runs per process.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "rtree/rtree.h"
#include "storage/cache.h"

namespace quillon {
namespace tool {

// Exit statuses of every mode.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_RUN = 1;
constexpr int EXIT_USAGE = 2;

class ResultStream {
public:
    ResultStream();
    // Flushes both streams and gives file descriptor 1 back to the original standard output.
    ~ResultStream();
    ResultStream(const ResultStream&) = delete;
    ResultStream& operator=(const ResultStream&) = delete;

    std::FILE* out = stdout;

private:
    int saved_fd = -1;
};

// What one mode knows about its own invocation.
struct ModeContext {
    const char* name;   // mode name, for messages
    const char* usage;  // full usage text
    std::FILE* out;     // results
};

// A message "quillon <mode>: <text>" on the error stream, after whatever the index
// already printed, so the order on the terminal is the order of events.
void report(const ModeContext& mode, const std::string& text);
// report() followed by the usage text; returns EXIT_USAGE.
int usage_error(const ModeContext& mode, const std::string& text);
// report(); returns EXIT_FAILURE_RUN.
int failure(const ModeContext& mode, const std::string& text);

struct OptionDef {
    const char* name;  // "--cache"
    bool has_value;
};

// Options ("--name value" or "--name=value") anywhere among the positional arguments.
class ParsedArgs {
public:
    // argv[0] is the mode name. False on bad usage, with error() set.
    bool parse(int argc, char** argv, const std::vector<OptionDef>& defs, int positional_count,
               const char* const* positional_names);

    bool has(const char* name) const;
    // The option's value as an integer in [lo, hi], or fallback when absent.
    long long integer(const char* name, long long lo, long long hi, long long fallback);
    std::string text(const char* name, const char* fallback) const;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    std::vector<std::string> positional;

private:
    const std::string* find(const char* name) const;

    std::vector<std::pair<std::string, std::string>> values_;  // last occurrence wins
    std::string error_;
};

// Whether argv[1 ..] holds "--help".
bool wants_help(int argc, char** argv);

// Records of a text file: an integer identifier followed by a fixed number of floats,
// all separated by white space (records normally one per line, but line ends carry no
// meaning). Reads in large chunks; no allocation per record.
class RecordReader {
public:
    enum Status { RECORD, END, MALFORMED };

    RecordReader(std::FILE* file, int value_count);
    // Reads the next record into id and values(). On MALFORMED, problem() tells why.
    Status next();

    int id = 0;
    const float* values() const { return values_.data(); }
    // 1-based number of the record last read or attempted.
    long long number() const { return number_; }
    const std::string& problem() const { return problem_; }

private:
    bool token();
    int fill();

    std::FILE* file_;
    int value_count_;
    std::vector<float> values_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
    std::string tok_;
    long long number_ = 0;
    std::string problem_;
};

// Opens a text input file; reports and returns null when it cannot be read.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
FilePtr open_input(const ModeContext& mode, const std::string& path, const char* what);

// A stored tree with the cache in front of it. The tree goes before the cache.
struct OpenTree {
    std::unique_ptr<Cache> cache;
    std::unique_ptr<RTree> tree;
    void close() {
        if (tree != nullptr) tree->close();
        tree.reset();
        cache.reset();
    }
    // Without close(), the tree's destructor decides (it writes nothing after a failure).
    ~OpenTree() {
        tree.reset();
        cache.reset();
    }
};

// Opens the stored tree at path, with a cache of cache_blocks blocks when cache_blocks
// >= 0 (0 keeps a cache object that holds nothing, so that every node read counts).
// The file is checked first: the tree's own opening would end the process with an
// unhelpful message on a missing or foreign file. False, reported, when it is not a tree.
bool open_tree(const ModeContext& mode, const std::string& path, int cache_blocks, OpenTree& open);

// Whether a file system entry of that name exists (a dangling link counts).
bool path_exists(const std::string& path);

}  // namespace tool
}  // namespace quillon
