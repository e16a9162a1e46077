// FilePtr: a C stream that closes itself; the one owner of every FILE the front ends open.
#pragma once

#include <cstdio>
#include <memory>

namespace quillon {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace quillon
