/*
 * Turns number text into float or double and reports the outcome in from_chars form. Where the
 * library's feature macro promises floating-point overloads, float_from_chars goes straight to
 * std::from_chars; elsewhere it takes the strtof/strtod route. On that route parse screens the
 * opening characters, then c_library_prefix converts a terminated copy and leaves its range
 * failure in errno, which parse reads before anything else can change it. strtof_whole skips the
 * screening and keeps strtof's own rules.
 */
#include "records/float_chars.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace quillon {

namespace {

// The unnamed last argument only selects the overload, so the template can pass T().
float c_parse(const char* text, char** end, float) { return std::strtof(text, end); }
double c_parse(const char* text, char** end, double) { return std::strtod(text, end); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtof/strtod on a terminated copy of [first, last): the characters they take, and
// their value; errno is theirs afterwards.
template <typename T>
std::size_t c_library_prefix(const char* first, const char* last, T& value) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    char small[128];
    std::string large;
    const char* text = small;
    // Strictly less, as the terminator needs a byte: 127 characters fit, 128 go to the string.
    if (n < sizeof small) {
        std::memcpy(small, first, n);
        small[n] = '\0';
    } else {
        large.assign(first, last);
        text = large.c_str();
    }
    char* end = nullptr;
    errno = 0;  // ERANGE from here on is the conversion's
    value = c_parse(text, &end, T());
    return static_cast<std::size_t>(end - text);
}

template <typename T>
std::from_chars_result parse(const char* first, const char* last, T& value) {
    // Points at first, so a refusal after the '-' still reports nothing consumed.
    const std::from_chars_result invalid{first, std::errc::invalid_argument};
    const char* p = first;
    const bool negative = p < last && *p == '-';
    if (negative) ++p;
    if (p == last) return invalid;
    // What strtod takes and from_chars does not: blanks, '+', a lone '.', hex.
    const char c = *p;
    if (!is_digit(c) && c != '.' && c != 'i' && c != 'I' && c != 'n' && c != 'N') return invalid;
    if (c == '.' && (p + 1 == last || !is_digit(p[1]))) return invalid;
    if (c == '0' && p + 1 < last && (p[1] == 'x' || p[1] == 'X')) {
        // For "-0x1f" the number is just "-0": the result is negative zero and the pointer stops
        // at the 'x'.
        value = negative ? -T(0) : T(0);
        return {p + 1, std::errc()};
    }

    T v = T(0);
    const std::size_t used = c_library_prefix(first, last, v);
    // Words such as "index" pass the screening by their first letter and are refused here.
    if (used == 0) return invalid;
    // ERANGE also flags a subnormal result, which from_chars returns as it is.
    if (errno == ERANGE && (std::isinf(v) || v == T(0))) return {first + used, std::errc::result_out_of_range};
    // Assigned only on success: "1e50" as a float returns above with value untouched.
    value = v;
    return {first + used, std::errc()};
}

}  // namespace

std::from_chars_result c_library_from_chars(const char* first, const char* last, float& value) {
    return parse(first, last, value);
}

bool strtof_whole(const char* first, const char* last, float& value) {
    float v = 0.0f;
    // Without the empty test, zero characters taken would equal a zero length and count as
    // success.
    if (first == last || c_library_prefix(first, last, v) != static_cast<std::size_t>(last - first)) return false;
    value = v;
    return true;
}

std::from_chars_result c_library_from_chars(const char* first, const char* last, double& value) {
    return parse(first, last, value);
}

// libstdc++ has the floating-point overloads; libc++ 14 declares them deleted.
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
std::from_chars_result float_from_chars(const char* first, const char* last, float& value) {
    return std::from_chars(first, last, value);
}

std::from_chars_result float_from_chars(const char* first, const char* last, double& value) {
    return std::from_chars(first, last, value);
}
#else
std::from_chars_result float_from_chars(const char* first, const char* last, float& value) {
    return c_library_from_chars(first, last, value);
}

std::from_chars_result float_from_chars(const char* first, const char* last, double& value) {
    return c_library_from_chars(first, last, value);
}
#endif

}  // namespace quillon
