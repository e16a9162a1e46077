// Floating-point text reading: the standard library's from_chars where it has one,
// and the C library path used where it does not, take and refuse the same texts.
#include "records/float_chars.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace quillon {
namespace {

constexpr float kUntouched = 7.0f;
const float kInf = std::numeric_limits<float>::infinity();

struct Case {
    const char* text;
    std::errc ec;
    int used;     // characters taken
    float value;  // kUntouched where the value must stay as it was
};

const Case kFloatCases[] = {
    {"1.5", std::errc(), 3, 1.5f},
    {"-0", std::errc(), 2, -0.0f},
    {".5", std::errc(), 2, 0.5f},
    {"5.", std::errc(), 2, 5.0f},
    {"1.5e3x", std::errc(), 5, 1500.0f},   // stops before what is no number
    {"1e", std::errc(), 1, 1.0f},          // an exponent without digits is not taken
    {"1e+", std::errc(), 1, 1.0f},
    {"0x10", std::errc(), 1, 0.0f},        // no hex: the 0, then stop
    {"3.4028235e38", std::errc(), 12, 3.4028235e38f},
    {"1e-40", std::errc(), 5, 1e-40f},     // subnormal, taken as it is
    {"inf", std::errc(), 3, kInf},
    {"-INF", std::errc(), 4, -kInf},
    {"infinity", std::errc(), 8, kInf},
    {"1e39", std::errc::result_out_of_range, 4, kUntouched},
    {"3.4028236e38", std::errc::result_out_of_range, 12, kUntouched},
    {"1e-50", std::errc::result_out_of_range, 5, kUntouched},
    {"-1e-50", std::errc::result_out_of_range, 6, kUntouched},
    {"+1", std::errc::invalid_argument, 0, kUntouched},
    {" 1", std::errc::invalid_argument, 0, kUntouched},
    {".", std::errc::invalid_argument, 0, kUntouched},
    {"-", std::errc::invalid_argument, 0, kUntouched},
    {"", std::errc::invalid_argument, 0, kUntouched},
    {"x1", std::errc::invalid_argument, 0, kUntouched},
};

using FloatReader = std::from_chars_result (*)(const char*, const char*, float&);

TEST(FloatChars, FloatTextsAreTakenAndRefusedAlike) {
    const FloatReader readers[] = {float_from_chars, c_library_from_chars};
    for (FloatReader read : readers) {
        for (const Case& c : kFloatCases) {
            SCOPED_TRACE(std::string("\"") + c.text + "\" by " + (read == readers[0] ? "float_from_chars" : "c_library"));
            float v = kUntouched;
            const std::from_chars_result r = read(c.text, c.text + std::strlen(c.text), v);
            EXPECT_EQ(r.ec, c.ec);
            EXPECT_EQ(r.ptr - c.text, c.used);
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(std::signbit(v), std::signbit(c.value));
        }
        float v = kUntouched;
        const char nan[] = "nan(1)";
        const std::from_chars_result r = read(nan, nan + 6, v);
        EXPECT_EQ(r.ec, std::errc());
        EXPECT_EQ(r.ptr, nan + 6);
        EXPECT_TRUE(std::isnan(v));
    }
}

TEST(FloatChars, DoublesHaveTheirOwnRange) {
    using DoubleReader = std::from_chars_result (*)(const char*, const char*, double&);
    const DoubleReader readers[] = {float_from_chars, c_library_from_chars};
    struct DoubleCase {
        const char* text;
        std::errc ec;
        double value;
    } cases[] = {
        {"1e39", std::errc(), 1e39},
        {"1e-310", std::errc(), 1e-310},
        {"1e309", std::errc::result_out_of_range, 7.0},
        {"1e-400", std::errc::result_out_of_range, 7.0},
    };
    for (DoubleReader read : readers) {
        for (const DoubleCase& c : cases) {
            SCOPED_TRACE(c.text);
            double v = 7.0;
            EXPECT_EQ(read(c.text, c.text + std::strlen(c.text), v).ec, c.ec);
            EXPECT_EQ(v, c.value);
        }
    }
    // A token longer than the fallback's stack buffer reads the same.
    const std::string long_text = "0." + std::string(200, '0') + "125e201";
    for (DoubleReader read : readers) {
        double v = 0;
        const std::from_chars_result r = read(long_text.data(), long_text.data() + long_text.size(), v);
        EXPECT_EQ(r.ec, std::errc());
        EXPECT_EQ(r.ptr, long_text.data() + long_text.size());
        EXPECT_EQ(v, 1.25);
    }
}

}  // namespace
}  // namespace quillon
