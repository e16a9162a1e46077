#include "frontends/tools.h"

#include <cstdio>
#include <cstring>

namespace quillon {

bool is_tool_mode(const char* name) {
    static const char* const modes[] = {"build", "insert", "delete", "range", "knn", "check", "stats"};
    for (const char* m : modes)
        if (std::strcmp(m, name) == 0) return true;
    return false;
}

int tool_main(int, char** argv) {
    std::fprintf(stderr, "quillon %s: not available yet\n", argv[0]);
    return 2;
}

}  // namespace quillon
