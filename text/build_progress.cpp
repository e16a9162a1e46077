/*
 * Prints without flushing; the finishing call ignores the record count and just ends the line.
 */
#include "text/build_progress.h"

#include <cstdio>

namespace quillon {

void print_build_progress(int records, bool finished) {
    if (finished) {
        std::printf("\n");
        return;
    }
    if (records % 100 != 0) return;
    for (int i = 0; i < 79; i++) std::putchar('\b');
    std::printf("inserting object %d", records);
}

}  // namespace quillon
