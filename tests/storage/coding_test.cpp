#include "storage/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace quillon {
namespace {

std::uint32_t bits_of(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The fixed-size copies must give the stored bytes exactly as the byte-by-byte forms
// do, at every alignment, for the values whose bits are easiest to lose: negative zero,
// a subnormal, infinities, a NaN payload, the extremes of both types.
TEST(Coding, FixedSizeCopiesEqualTheByteByByteFormsAtEveryOffset) {
    const float floats[] = {0.0f, -0.0f, 1.5f, -3.25e-38f, std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::max(), std::numeric_limits<float>::quiet_NaN()};
    const std::int32_t ints[] = {0, 1, -1, 0x12345678, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()};
    const int n = static_cast<int>(sizeof floats / sizeof floats[0]);
    for (int offset = 0; offset < 4; offset++) {
        std::vector<unsigned char> fast(offset + 4 * n), slow(offset + 4 * n, 0xAB);
        put_f32s(fast.data() + offset, floats, n);
        for (int i = 0; i < n; i++) {
            std::int32_t v;
            std::memcpy(&v, &floats[i], 4);
            bytewise::put_i32(slow.data() + offset + 4 * i, v);
        }
        EXPECT_TRUE(std::memcmp(fast.data() + offset, slow.data() + offset, 4 * n) == 0) << "offset " << offset;
        float back[sizeof floats / sizeof floats[0]];
        get_f32s(slow.data() + offset, back, n);
        for (int i = 0; i < n; i++) EXPECT_EQ(bits_of(back[i]), bits_of(floats[i])) << "value " << i;

        for (std::int32_t v : ints) {
            unsigned char a[8] = {}, b[8] = {};
            put_i32(a + offset, v);
            bytewise::put_i32(b + offset, v);
            EXPECT_TRUE(std::memcmp(a, b, 8) == 0) << v << " at offset " << offset;
            EXPECT_EQ(get_i32(b + offset), v);
            EXPECT_EQ(bytewise::get_i32(a + offset), v);
        }
    }
    // Little-endian whatever the host: the low byte first.
    unsigned char first[4];
    put_i32(first, 0x01020304);
    EXPECT_EQ(first[0], 0x04);
    EXPECT_EQ(first[3], 0x01);
}

}  // namespace
}  // namespace quillon
