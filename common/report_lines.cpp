#include "common/report_lines.h"

#include <atomic>
#include <cstdarg>

namespace quillon {

namespace {

// Made on first use: stdout is no constant a static could start from.
std::atomic<std::FILE*>& stream_setting() {
    static std::atomic<std::FILE*> stream{stdout};
    return stream;
}

}  // namespace

void set_report_stream(std::FILE* stream) { stream_setting().store(stream); }

std::FILE* report_stream() { return stream_setting().load(); }

void report_line(const char* format, ...) {
    std::FILE* stream = report_stream();
    if (stream == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
}

}  // namespace quillon
