// Little-endian encoding of the fixed-width fields of every on-disk format.
//
// All stored integers are 32-bit two's complement (the journal's file length 64-bit)
// and all stored floats IEEE-754 single precision, little-endian, at arbitrary
// (unaligned) offsets. These helpers are the only place where such bytes are
// produced or interpreted. On a little-endian host the stored bytes already are the
// values, so fields are moved with fixed-size copies (one load or store each);
// elsewhere they are put together byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillon {

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndianHost = true;
#else
constexpr bool kLittleEndianHost = false;
#endif

// The byte-by-byte forms, right on every host; the tests hold the fixed-size copies to them.
namespace bytewise {
inline void put_i32(unsigned char* p, std::int32_t v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
}

inline std::int32_t get_i32(const unsigned char* p) {
    std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                      (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    std::int32_t v;
    std::memcpy(&v, &u, 4);
    return v;
}
}  // namespace bytewise

inline void put_i32(unsigned char* p, std::int32_t v) {
    if (kLittleEndianHost) {
        std::memcpy(p, &v, 4);
    } else {
        bytewise::put_i32(p, v);
    }
}

inline std::int32_t get_i32(const unsigned char* p) {
    if (!kLittleEndianHost) return bytewise::get_i32(p);
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void put_f32(unsigned char* p, float f) {
    std::int32_t v;
    std::memcpy(&v, &f, 4);
    put_i32(p, v);
}

inline float get_f32(const unsigned char* p) {
    std::int32_t v = get_i32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// n float32 values stored one after another; with n fixed at compile time the copy
// is one fixed-size move on a little-endian host.
inline void get_f32s(const unsigned char* p, float* out, int n) {
    if (kLittleEndianHost) {
        std::memcpy(out, p, 4 * static_cast<std::size_t>(n));
        return;
    }
    for (int i = 0; i < n; i++) out[i] = get_f32(p + 4 * i);
}

inline void put_f32s(unsigned char* p, const float* in, int n) {
    if (kLittleEndianHost) {
        std::memcpy(p, in, 4 * static_cast<std::size_t>(n));
        return;
    }
    for (int i = 0; i < n; i++) put_f32(p + 4 * i, in[i]);
}

inline void put_i64(unsigned char* p, std::int64_t v) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    put_i32(p, static_cast<std::int32_t>(static_cast<std::uint32_t>(u)));
    put_i32(p + 4, static_cast<std::int32_t>(static_cast<std::uint32_t>(u >> 32)));
}

inline std::int64_t get_i64(const unsigned char* p) {
    std::uint64_t u = static_cast<std::uint64_t>(static_cast<std::uint32_t>(get_i32(p))) |
                      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(get_i32(p + 4))) << 32);
    std::int64_t v;
    std::memcpy(&v, &u, 8);
    return v;
}

}  // namespace quillon
