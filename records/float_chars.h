// Floating-point from_chars for every standard library: std::from_chars where the
// library has the floating-point overloads (libstdc++), and otherwise (libc++ 14)
// the C library's correctly rounded strtof/strtod held to the same rules, so that
// both builds take and refuse the same texts and read the same values: no leading
// blank or '+', no hex, "inf", "infinity" and "nan" in any case; a result that
// overflows or underflows to zero is result_out_of_range and leaves value as it
// was. No allocation for tokens of up to 127 characters. Thread-safe.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>

namespace quillon {

// The quick path of every reader of data sets: the plain decimal at p (an optional '-',
// digits with at most one '.', at least one digit, and an optional exponent 'e' or 'E'
// with an optional sign and up to four digits), up to the first character that cannot
// continue it. Returns where it ends, or null, value untouched, where the text is no
// plain decimal and for the rare plain decimals it cannot round with certainty: the
// caller then asks the full routine. What it gives is the correctly rounded float, as
// from_chars and strtof give it: up to 2^53 the digits and powers of ten up to 1e22
// are exact in a double, so one multiplication or division rounds correctly to a
// double, and that double rounds to the right float unless it lies exactly halfway
// between two floats (only then the double's rounding may have decided the float's).
// Every such value lies in float's normal range.
inline const char* scan_decimal(const char* p, const char* last, float& value) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const bool negative = p < last && *p == '-';
    if (negative) ++p;
    std::uint64_t digits = 0;
    int significant = 0;  // digits taken into `digits`, leading zeros not counted
    int exponent = 0;
    bool any = false;
    for (; p < last && static_cast<unsigned>(*p - '0') < 10; ++p) {
        any = true;
        if (digits == 0 && *p == '0') continue;
        if (++significant > 19) return nullptr;
        digits = digits * 10 + static_cast<unsigned>(*p - '0');
    }
    if (p < last && *p == '.') {
        for (++p; p < last && static_cast<unsigned>(*p - '0') < 10; ++p) {
            any = true;
            --exponent;
            if (digits == 0 && *p == '0') continue;
            if (++significant > 19) return nullptr;
            digits = digits * 10 + static_cast<unsigned>(*p - '0');
        }
    }
    if (!any) return nullptr;
    if (p < last && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool down = p < last && *p == '-';
        if (p < last && (*p == '-' || *p == '+')) ++p;
        int e = 0, n = 0;
        for (; p < last && static_cast<unsigned>(*p - '0') < 10; ++p, ++n) {
            if (n == 4) return nullptr;
            e = e * 10 + (*p - '0');
        }
        if (n == 0) return nullptr;
        exponent += down ? -e : e;
    }
    if (digits == 0) {
        value = negative ? -0.0f : 0.0f;
        return p;
    }
    if (digits > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return nullptr;
    const double d = exponent < 0 ? static_cast<double>(digits) / kPowers[-exponent]
                                  : static_cast<double>(digits) * kPowers[exponent];
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // The 29 bits a float drops: exactly half of its last place.
    if ((bits & 0x1fffffffu) == 0x10000000u) return nullptr;
    const float f = static_cast<float>(d);
    value = negative ? -f : f;
    return p;
}

// [first, last) as a whole plain decimal, by scan_decimal: false where it gives no answer.
inline bool plain_decimal(const char* first, const char* last, float& value) {
    float v = 0.0f;
    if (scan_decimal(first, last, v) != last) return false;
    value = v;
    return true;
}

std::from_chars_result float_from_chars(const char* first, const char* last, float& value);
std::from_chars_result float_from_chars(const char* first, const char* last, double& value);

// strtof's value of [first, last) when it takes the whole text, out of range included
// (infinity or zero, as strtof gives them); false, value untouched, otherwise.
bool strtof_whole(const char* first, const char* last, float& value);

// The strtof/strtod path itself, in every build, so that it is tested everywhere.
std::from_chars_result c_library_from_chars(const char* first, const char* last, float& value);
std::from_chars_result c_library_from_chars(const char* first, const char* last, double& value);

}  // namespace quillon
