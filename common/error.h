// The fatal routine that raises the library's Error, and the program's way of printing one.
//
// error(message, exit_flag): with the flag set it throws an Error of the given kind;
// without it it writes the message to standard error and returns (a report, not a
// failure). print_error() reproduces the program's output of a failure byte for byte.
#pragma once

#include "quillon/error.h"

namespace quillon {

// Prints the failure as the program reports it: the standard-output part (buffered),
// the standard-error part, then both streams flushed, standard error first.
void print_error(const Error& e);

// The fatal routine. Requires nothing; with exit_flag it never returns normally.
void error(const char* message, bool exit_flag, ErrorKind kind = ErrorKind::inconsistent);

}  // namespace quillon
