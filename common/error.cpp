#include "common/error.h"

#include <cstdio>
#include <cstdlib>

namespace quillon {

void error(const char* message, bool exit_flag) {
    std::fputs(message, stderr);
    std::fflush(stderr);
    if (exit_flag) {
        std::fflush(stdout);
        std::exit(1);
    }
}

}  // namespace quillon
