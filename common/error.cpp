/*
 * Represents a failure as an exception that keeps its standard output and standard error texts
 * apart, so that print_error() can send each to its own stream. what() returns both joined, the
 * standard output text first.
 */
#include "common/error.h"

#include <cstdio>

namespace quillon {

Error::Error(ErrorKind kind, const std::string& stderr_text, const std::string& stdout_text)
    : std::runtime_error(stdout_text + stderr_text),
      kind_(kind),
      stderr_text_(stderr_text),
      stdout_text_(stdout_text) {}

const char* kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::corrupt_file: return "corrupt_file";
        case ErrorKind::io_failure: return "io_failure";
        case ErrorKind::bad_argument: return "bad_argument";
        case ErrorKind::capacity: return "capacity";
        case ErrorKind::inconsistent: return "inconsistent";
    }
    return "unknown";
}

void print_error(const Error& e) {
    std::fputs(e.stdout_text().c_str(), stdout);
    std::fputs(e.stderr_text().c_str(), stderr);
    std::fflush(stderr);
    std::fflush(stdout);
}

void error(const char* message, bool exit_flag, ErrorKind kind) {
    // With exit_flag false the message is only printed and control returns to the caller.
    if (exit_flag) throw Error(kind, message);
    std::fputs(message, stderr);
    std::fflush(stderr);
}

}  // namespace quillon
