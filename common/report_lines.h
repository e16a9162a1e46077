// Report lines: where the system's own routine lines go - the version line of every
// opened block file, the statistics line of every closed tree.
//
// One process-wide setting. By default the lines are not printed at all, so that a
// program embedding the library keeps its output to itself; the program quillon sends
// them to standard output, where its users expect them. Setting and printing may happen
// on different threads; a line already being printed finishes on the stream it began on.
#pragma once

#include <cstdio>

namespace quillon {

// The stream the report lines go to; nullptr: they are not printed at all.
void set_report_stream(std::FILE* stream);
// The process-wide stream (none until set_report_stream() is called).
std::FILE* report_stream();

// While it lives, the report lines of this thread go to `stream` (nullptr: nowhere)
// instead of where the process-wide setting sends them: an index prints its own lines
// where its caller asked. Scopes nest; each restores what was in force before it.
class ReportScope {
public:
    explicit ReportScope(std::FILE* stream);
    ~ReportScope();
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;

private:
    bool had_override_;
    std::FILE* previous_;
};

// One report line, printf-style, on the stream in force; nothing when there is none.
void report_line(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace quillon
