// Floating-point from_chars for every standard library: std::from_chars where the
// library has the floating-point overloads (libstdc++), and otherwise (libc++ 14)
// the C library's correctly rounded strtof/strtod held to the same rules, so that
// both builds take and refuse the same texts and read the same values: no leading
// blank or '+', no hex, "inf", "infinity" and "nan" in any case; a result that
// overflows or underflows to zero is result_out_of_range and leaves value as it
// was. No allocation for tokens of up to 127 characters. Thread-safe.
#pragma once

#include <charconv>

namespace quillon {

std::from_chars_result float_from_chars(const char* first, const char* last, float& value);
std::from_chars_result float_from_chars(const char* first, const char* last, double& value);

// The strtof/strtod path itself, in every build, so that it is tested everywhere.
std::from_chars_result c_library_from_chars(const char* first, const char* last, float& value);
std::from_chars_result c_library_from_chars(const char* first, const char* last, double& value);

}  // namespace quillon
