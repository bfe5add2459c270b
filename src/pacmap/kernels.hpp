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

// out[r] = |a - rows[r]|^2 over d floats for R rows in one pass over the columns, so that
// the R + 1 rows stream in side by side. Per row: 16 running sums over blocks of 16, then
// blocks of 4, then the last d % 4 values one by one; the same operations in the same order
// for any R, hence the same values.
template <std::size_t R>
inline void squared_distances(const float* a, const float* const* rows, std::size_t d, float* out) {
    Float4 s[R][4] = {};
    std::size_t c = 0;
    for (; c + 16 <= d; c += 16) {
        const Float4 a0 = load4(a + c), a1 = load4(a + c + 4), a2 = load4(a + c + 8), a3 = load4(a + c + 12);
        for (std::size_t r = 0; r < R; ++r) {
            const float* b = rows[r] + c;
            const Float4 d0 = a0 - load4(b);
            const Float4 d1 = a1 - load4(b + 4);
            const Float4 d2 = a2 - load4(b + 8);
            const Float4 d3 = a3 - load4(b + 12);
            s[r][0] += d0 * d0;
            s[r][1] += d1 * d1;
            s[r][2] += d2 * d2;
            s[r][3] += d3 * d3;
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        std::size_t e = c;
        for (; e + 4 <= d; e += 4) {
            const Float4 d0 = load4(a + e) - load4(rows[r] + e);
            s[r][0] += d0 * d0;
        }
        float tail = 0.0f;
        for (; e < d; ++e) {
            const float diff = a[e] - rows[r][e];
            tail += diff * diff;
        }
        out[r] = lane_sum((s[r][0] + s[r][1]) + (s[r][2] + s[r][3])) + tail;
    }
}

// |a - b|^2 over d floats, as squared_distances gives it.
inline float squared_distance(const float* a, const float* b, std::size_t d) {
    float out;
    squared_distances<1>(a, &b, d, &out);
    return out;
}

}  // namespace sorvela::pacmap
