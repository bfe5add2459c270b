#pragma once
// Small arithmetic kernels on four floats at a time, written with the GCC/Clang vector
// extension: every lane is rounded exactly as the scalar expression would be, and the
// lanes are combined in a fixed order, so the bits do not depend on the instruction set
// the compiler picks.

#include <cstddef>
#include <cstring>

namespace sorvela::pacmap {

typedef float Float4 __attribute__((vector_size(16)));

inline Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline float lane_sum(Float4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// |a - b|^2 over d floats: 16 running sums over blocks of 16, then blocks of 4, then the
// last d % 4 values one by one.
inline float squared_distance(const float* a, const float* b, std::size_t d) {
    Float4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
    std::size_t c = 0;
    for (; c + 16 <= d; c += 16) {
        const Float4 d0 = load4(a + c) - load4(b + c);
        const Float4 d1 = load4(a + c + 4) - load4(b + c + 4);
        const Float4 d2 = load4(a + c + 8) - load4(b + c + 8);
        const Float4 d3 = load4(a + c + 12) - load4(b + c + 12);
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    for (; c + 4 <= d; c += 4) {
        const Float4 d0 = load4(a + c) - load4(b + c);
        s0 += d0 * d0;
    }
    float tail = 0.0f;
    for (; c < d; ++c) {
        const float diff = a[c] - b[c];
        tail += diff * diff;
    }
    return lane_sum((s0 + s1) + (s2 + s3)) + tail;
}

}  // namespace sorvela::pacmap
