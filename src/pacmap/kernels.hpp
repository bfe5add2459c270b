#pragma once
// Small arithmetic kernels written with the GCC/Clang vector extension: every lane is
// rounded exactly as the scalar expression would be, and the lanes are combined in a
// fixed order, so the bits do not depend on the instruction set the compiler picks.

#include <cstddef>
#include <cstring>
#include <vector>

#include "simd/isa.hpp"

namespace sorvela::pacmap {

typedef float Float4 __attribute__((vector_size(16)));

inline Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline float lane_sum(Float4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// out[r] = |a - rows[r]|^2 over d floats for R rows in one pass over the columns, so that
// the R + 1 rows stream in side by side, in vectors of W lanes (4, 8 or 16). Per row: 16
// running sums over blocks of 16 (sum l takes the columns c with c % 16 = l), then blocks
// of 4 into sums 0 to 3, then the last d % 4 values one by one; the sums are combined as
// four groups of four in a fixed tree. The same operations in the same order for any W
// and R, hence the same values.
template <int W, std::size_t R>
[[gnu::always_inline]] inline void squared_distances_by(const float* a, const float* const* rows, std::size_t d,
                                                        float* out) {
    static_assert(W == 4 || W == 8 || W == 16);
    typedef float F __attribute__((vector_size(W * 4)));
    constexpr std::size_t kVectors = 16 / W;  // per block of 16
    F s[R][kVectors] = {};
    std::size_t c = 0;
    for (; c + 16 <= d; c += 16) {
        F av[kVectors];
        for (std::size_t v = 0; v < kVectors; ++v) std::memcpy(&av[v], a + c + v * W, sizeof(F));
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t v = 0; v < kVectors; ++v) {
                F b;
                std::memcpy(&b, rows[r] + c + v * W, sizeof b);
                const F diff = av[v] - b;
                s[r][v] += diff * diff;
            }
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        Float4 q[4];
        std::memcpy(q, s[r], sizeof q);
        std::size_t e = c;
        for (; e + 4 <= d; e += 4) {
            const Float4 d0 = load4(a + e) - load4(rows[r] + e);
            q[0] += d0 * d0;
        }
        float tail = 0.0f;
        for (; e < d; ++e) {
            const float diff = a[e] - rows[r][e];
            tail += diff * diff;
        }
        out[r] = lane_sum((q[0] + q[1]) + (q[2] + q[3])) + tail;
    }
}

// out[t] = |a - rows[t]|^2 over d floats for t < count, as squared_distances_by gives it,
// by the widest version at or below `level` (the same bits at every level).
void squared_distances(const float* a, const float* const* rows, std::size_t count, std::size_t d, float* out,
                       isa::Level level = isa::kWidest);

}  // namespace sorvela::pacmap
