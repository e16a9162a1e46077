/*
 * Gives the command-line modes their common ground: keeping results apart from messages, parsing
 * arguments, reading records from text, and opening a stored tree. ParsedArgs and RecordReader
 * keep the text of a problem, and the caller turns it into a message and an exit status through
 * usage_error() or failure(). The openers report by themselves and return null or false. Arguments
 * must be parsed before options are read, and a reader's values hold only until the next call of
 * next().
 */
#include "frontends/tool_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rtree/tree_inspection.h"

namespace quillon {
namespace tool {

// ---- Result stream ---------------------------------------------------------

ResultStream::ResultStream() {
    // Text still buffered for standard output has to leave before descriptor 1 is redirected;
    // otherwise it would come out on the error stream.
    std::fflush(stdout);
    saved_fd = ::dup(STDOUT_FILENO);
    if (saved_fd < 0) return;  // no standard output to keep apart: results and messages share it
    std::FILE* f = ::fdopen(saved_fd, "w");
    if (f == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        // A stream made by fdopen() owns the descriptor, so fclose() closes saved_fd as well;
        // close() is for the case where no stream took it over.
        if (f != nullptr) {
            std::fclose(f);
        } else {
            ::close(saved_fd);
        }
        saved_fd = -1;
        return;
    }
    out = f;
    // Line by line, so that the index's lines and the error messages keep their order.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

ResultStream::~ResultStream() {
    // Flushed while descriptor 1 still points at the error stream, so buffered index lines do not
    // end up among the results.
    std::fflush(stdout);
    if (saved_fd < 0) return;
    std::fflush(out);
    ::dup2(saved_fd, STDOUT_FILENO);
    std::fclose(out);
}

// ---- Messages --------------------------------------------------------------

void report(const ModeContext& mode, const std::string& text) {
    std::fflush(stdout);  // the index's own lines, which share the error stream, come first
    std::fprintf(stderr, "quillon %s: %s\n", mode.name, text.c_str());
}

int usage_error(const ModeContext& mode, const std::string& text) {
    report(mode, text);
    std::fprintf(stderr, "\n%s", mode.usage);
    return EXIT_USAGE;
}

int failure(const ModeContext& mode, const std::string& text) {
    report(mode, text);
    return EXIT_FAILURE_RUN;
}

// ---- Arguments -------------------------------------------------------------

bool wants_help(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--help") == 0) return true;
    return false;
}

bool ParsedArgs::parse(int argc, char** argv, const std::vector<OptionDef>& defs, int positional_count,
                       const char* const* positional_names) {
    // Stops at the first error, because ok() turns false as soon as error_ has text.
    for (int i = 1; i < argc && ok(); i++) {
        const char* arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0') {
            positional.emplace_back(arg);
            continue;
        }
        // Only words with two dashes are split, at the first '=': "--cache=8" gives the name
        // "--cache" and the value "8".
        const char* eq = std::strncmp(arg, "--", 2) == 0 ? std::strchr(arg, '=') : nullptr;
        std::string name = eq != nullptr ? std::string(arg, eq) : std::string(arg);
        const OptionDef* def = nullptr;
        for (const OptionDef& s : defs)
            if (name == s.name) def = &s;
        if (def == nullptr) {
            error_ = "unknown option '" + name + "'";
        } else if (!def->has_value) {
            if (eq != nullptr) error_ = "option " + name + " takes no value";
            values_.emplace_back(name, std::string());
        } else if (eq != nullptr) {
            values_.emplace_back(name, std::string(eq + 1));
        } else if (i + 1 >= argc) {
            error_ = "option " + name + " needs a value";
        } else {
            // The following word is taken whatever it looks like, so "--cache -5" stores "-5" and
            // leaves the range check to integer().
            values_.emplace_back(name, std::string(argv[++i]));
        }
    }
    if (ok() && static_cast<int>(positional.size()) < positional_count)
        error_ = std::string("missing argument ") + positional_names[positional.size()];
    if (ok() && static_cast<int>(positional.size()) > positional_count)
        error_ = "unexpected argument '" + positional[positional_count] + "'";
    return ok();
}

const std::string* ParsedArgs::find(const char* name) const {
    for (auto it = values_.rbegin(); it != values_.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

bool ParsedArgs::has(const char* name) const { return find(name) != nullptr; }

// Keeps an earlier error and returns the fallback, so a caller can read several options and test
// ok() once at the end. The fallback itself is not checked against lo and hi.
long long ParsedArgs::integer(const char* name, long long lo, long long hi, long long fallback) {
    const std::string* text = find(name);
    if (text == nullptr || !ok()) return fallback;
    char* end = nullptr;
    // strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // mistaken for a new one.
    errno = 0;
    long long v = std::strtoll(text->c_str(), &end, 10);
    // Empty text needs its own test: nothing is converted, yet *end is already the terminator.
    // "12x" fails on *end.
    if (text->empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
        error_ = "invalid value '" + *text + "' for " + name + ": an integer in " + std::to_string(lo) + " .. " +
                 std::to_string(hi) + " is needed";
        return fallback;
    }
    return v;
}

std::string ParsedArgs::text(const char* name, const char* fallback) const {
    const std::string* t = find(name);
    return t != nullptr ? *t : std::string(fallback);
}

// ---- Records ---------------------------------------------------------------

namespace {
constexpr std::size_t READ_CHUNK = 1 << 16;
constexpr std::size_t MAX_TOKEN = 256;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string quoted(const std::string& tok) {
    return "'" + (tok.size() > 40 ? tok.substr(0, 40) + "..." : tok) + "'";
}
}  // namespace

RecordReader::RecordReader(std::FILE* file, int value_count)
    : file_(file), value_count_(value_count), values_(static_cast<std::size_t>(value_count)), buffer_(READ_CHUNK) {
    tok_.reserve(MAX_TOKEN + 1);
}

// Called once the buffer is used up (pos_ == len_). eof_ stays set, so the file is not read again
// after a read that gave nothing.
int RecordReader::fill() {
    if (eof_) return 0;
    len_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    pos_ = 0;
    if (len_ == 0) eof_ = true;
    return static_cast<int>(len_);
}

// The next white-space separated word into tok_; false at the end of the file.
bool RecordReader::token() {
    tok_.clear();
    for (;;) {
        if (pos_ == len_ && fill() == 0) return false;
        if (!is_space(buffer_[pos_])) break;
        pos_++;
    }
    for (;;) {
        if (pos_ == len_ && fill() == 0) return true;
        char c = buffer_[pos_];
        if (is_space(c)) return true;
        // Up to MAX_TOKEN + 1 = 257 characters are kept; the extra one lets next() recognise an
        // overlong word by its size.
        if (tok_.size() <= MAX_TOKEN) tok_.push_back(c);  // longer words are reported, not kept
        pos_++;
    }
}

RecordReader::Status RecordReader::next() {
    if (!token()) return END;
    // Counted only once a word was found, so END leaves the number at the last record.
    number_++;
    const std::string at = "record " + std::to_string(number_) + ": ";
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(tok_.c_str(), &end, 10);
    if (*end != '\0' || tok_.size() > MAX_TOKEN) {
        problem_ = at + "the identifier " + quoted(tok_) + " is not an integer";
        return MALFORMED;
    }
    // Where long has 64 bits, 3000000000 converts without ERANGE and only the comparison stops it
    // before the cast to int.
    if (errno == ERANGE || v < -2147483647L - 1 || v > 2147483647L) {
        problem_ = at + "the identifier " + quoted(tok_) + " does not fit 32 bits";
        return MALFORMED;
    }
    // Set before the numbers are read: after a MALFORMED record, id and values() can mix old and
    // new data.
    id = static_cast<int>(v);
    for (int i = 0; i < value_count_; i++) {
        if (!token()) {
            problem_ = at + "cut short by the end of the file after " + std::to_string(i) + " of " +
                       std::to_string(value_count_) + " numbers";
            return MALFORMED;
        }
        float f = std::strtof(tok_.c_str(), &end);  // an out-of-range value becomes infinity or 0, as scanf does
        if (*end != '\0' || end == tok_.c_str() || tok_.size() > MAX_TOKEN) {
            problem_ = at + "number " + std::to_string(i + 1) + " of " + std::to_string(value_count_) + ", " +
                       quoted(tok_) + ", is not a number";
            return MALFORMED;
        }
        values_[static_cast<std::size_t>(i)] = f;
    }
    return RECORD;
}

FilePtr open_input(const ModeContext& mode, const std::string& path, const char* what) {
    struct stat st;
    // On Linux fopen() opens a directory for reading and only the reads fail, so it is caught
    // here.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        failure(mode, std::string("cannot open ") + what + " " + path + ": it is a directory");
        return FilePtr();
    }
    FilePtr f(std::fopen(path.c_str(), "r"));
    if (f == nullptr) failure(mode, std::string("cannot open ") + what + " " + path + ": " + std::strerror(errno));
    return f;
}

// ---- Trees -----------------------------------------------------------------

bool path_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// The file-system checks, then the tree's own inspection of the format, so that the
// tree's opening meets no file it would refuse. Null when it would open; fills block length.
std::string tree_file_problem(const std::string& path, int& block_length) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::string(": ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return ": not a regular file";
    // The tree rewrites its header when it is closed.
    if (FilePtr(std::fopen(path.c_str(), "rb+")) == nullptr) return std::string(": ") + std::strerror(errno);
    TreeFileFacts facts;
    const std::string problem = inspect_tree_file(path, facts);
    if (!problem.empty()) return ": " + problem;
    block_length = facts.block_length;
    return std::string();
}

}  // namespace

bool open_tree(const ModeContext& mode, const std::string& path, int cache_blocks, OpenTree& open) {
    int block_length = 0;
    std::string problem = tree_file_problem(path, block_length);
    if (!problem.empty()) {
        failure(mode, "cannot open tree file " + path + problem);
        return false;
    }
    // The block length comes from the file's own inspection, so cache and tree agree on it. A
    // negative cache_blocks creates no cache here, and the tree is then given whatever pointer
    // open.cache holds, null for a fresh OpenTree.
    if (cache_blocks >= 0) open.cache.reset(new Cache(cache_blocks, block_length));
    open.tree.reset(new RTree(path.c_str(), open.cache.get()));
    return true;
}

}  // namespace tool
}  // namespace quillon
