// Whole-file reading and writing for the tests that run the program on files.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quillon {
namespace testing_support {

// The file's bytes, or if_missing when it cannot be opened.
inline std::string read_file(const std::string& path, const std::string& if_missing = "") {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return if_missing;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

inline void write_file(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

}  // namespace testing_support
}  // namespace quillon
