/*
 * Classifies a path by a short look at its content, after making sure that it is a regular file. A
 * tree file is one whose facts can be read without an error message; text data is judged from the
 * first 4096 bytes, line by line, until one decides.
 */
#include "modes/file_kind.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "text/file_ptr.h"
#include "rtree/tree_file_facts.h"

namespace quillon {

namespace {

// stat follows symbolic links, so a link to a file passes. Pipes and devices do not, which matters
// because opening a pipe could block and reading it would consume its data.
bool regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool is_tree_file(const std::string& path) {
    if (!regular_file(path)) return false;
    TreeFileFacts facts;
    return read_tree_file_facts(path, facts).empty();
}

bool looks_like_text_data(const std::string& path) {
    if (!regular_file(path)) return false;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (f == nullptr) return false;
    char head[4096];
    const std::size_t got = std::fread(head, 1, sizeof head, f.get());
    if (got == 0 || std::memchr(head, '\0', got) != nullptr) return false;
    std::size_t i = 0;
    bool first_line = true;
    while (i < got) {
        while (i < got && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r')) i++;
        if (i == got) return false;
        const char c = head[i];
        // A line of words first is taken for a header ("id,xmin,xmax,...") and passed over.
        const bool skip = c == '\n' || c == '#' || (first_line && std::isalpha(static_cast<unsigned char>(c)));
        if (!skip) return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+';
        while (i < got && head[i] != '\n') i++;
        i++;
        // From here on a line that begins with a letter is no longer passed over as a header but
        // makes the answer false.
        first_line = false;
    }
    return false;
}

}  // namespace quillon
