// FilePtr: a C stream that closes itself; the one owner of every FILE the front ends open.
// Standard input, which a mode may read for the input "-", is borrowed and never closed.
#pragma once

#include <cstdio>
#include <memory>

namespace quillon {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != stdin) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace quillon
