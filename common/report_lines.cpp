/*
 * Picks the destination anew for each line: the thread's own scope when one is active, otherwise a
 * single atomic process-wide pointer. Scopes save and restore the thread's two variables, so they
 * must end in reverse order of creation.
 */
#include "common/report_lines.h"

#include <atomic>
#include <cstdarg>

namespace quillon {

namespace {

std::atomic<std::FILE*>& stream_setting() {
    static std::atomic<std::FILE*> stream{nullptr};
    return stream;
}

// A ReportScope's stream for this thread, when one is in force.
thread_local bool scope_active = false;
thread_local std::FILE* scope_stream = nullptr;

}  // namespace

ReportScope::ReportScope(std::FILE* stream) : had_override_(scope_active), previous_(scope_stream) {
    scope_active = true;
    scope_stream = stream;
}

ReportScope::~ReportScope() {
    scope_active = had_override_;
    scope_stream = previous_;
}

void set_report_stream(std::FILE* stream) { stream_setting().store(stream); }

std::FILE* report_stream() { return stream_setting().load(); }

void report_line(const char* format, ...) {
    // The flag decides, not the pointer, so a scope holding nullptr silences its thread.
    std::FILE* stream = scope_active ? scope_stream : report_stream();
    if (stream == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
}

}  // namespace quillon
