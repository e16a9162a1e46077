// What the transaction tests of block files share: a file's bytes, whether a name
// exists (a dangling symlink included), a block of recognisable bytes, the options of
// a writer with a journal and of a reader.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/block_file.h"

namespace quillon {
namespace testing_support {

inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// length bytes that differ from seed to seed.
inline std::vector<char> pattern(int length, int seed) {
    std::vector<char> data(length);
    for (int i = 0; i < length; i++) data[i] = static_cast<char>(seed * 29 + i * 5 + 3);
    return data;
}

inline FileOptions journalled() {
    FileOptions o;
    o.journal = true;
    return o;
}

inline FileOptions read_only() {
    FileOptions o;
    o.read_only = true;
    return o;
}

}  // namespace testing_support
}  // namespace quillon
