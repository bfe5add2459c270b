#pragma once
// Lane helpers for the kernels written once per instruction-set level (isa.hpp): fused
// multiply-adds, broadcasts and loads over the vector types of isa::Lanes.

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif


#include "simd/isa.hpp"

namespace sorvela {

// Lanes of fused multiply-adds, and *p in every lane. GCC gets one overload per
// instruction set; the portable one calls the C library's fmaf, correctly rounded like
// the instructions. clang fuses lanes of any width with one builtin, written once so that
// it inlines into each level's code: clang refuses to pass wide vectors by value between
// functions compiled for different levels.
#if defined(__clang__)
template <class F>
[[gnu::always_inline]] inline F fma_lanes(F a, F b, F c) {
    return __builtin_elementwise_fma(a, b, c);
}
template <class F>
[[gnu::always_inline]] inline F splat(const float* p, F) {
    return F{} + *p;
}
#else
#if SORVELA_X86_DISPATCH
SORVELA_TARGET_V4 inline isa::Lanes<16>::F fma_lanes(isa::Lanes<16>::F a, isa::Lanes<16>::F b, isa::Lanes<16>::F c) {
    return reinterpret_cast<isa::Lanes<16>::F>(_mm512_fmadd_ps(reinterpret_cast<__m512>(a), reinterpret_cast<__m512>(b),
                                                          reinterpret_cast<__m512>(c)));
}
SORVELA_TARGET_V3 inline isa::Lanes<8>::F fma_lanes(isa::Lanes<8>::F a, isa::Lanes<8>::F b, isa::Lanes<8>::F c) {
    return reinterpret_cast<isa::Lanes<8>::F>(_mm256_fmadd_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b),
                                                         reinterpret_cast<__m256>(c)));
}
// Loaded straight into the register.
SORVELA_TARGET_V4 inline isa::Lanes<16>::F splat(const float* p, isa::Lanes<16>::F) {
    return reinterpret_cast<isa::Lanes<16>::F>(_mm512_set1_ps(*p));
}
SORVELA_TARGET_V3 inline isa::Lanes<8>::F splat(const float* p, isa::Lanes<8>::F) {
    return reinterpret_cast<isa::Lanes<8>::F>(_mm256_broadcast_ss(p));
}
#endif
inline isa::Lanes<4>::F splat(const float* p, isa::Lanes<4>::F) { return isa::Lanes<4>::F{} + *p; }
inline isa::Lanes<4>::F fma_lanes(isa::Lanes<4>::F a, isa::Lanes<4>::F b, isa::Lanes<4>::F c) {
    isa::Lanes<4>::F r;
    for (int l = 0; l < 4; ++l) r[l] = std::fma(a[l], b[l], c[l]);
    return r;
}
#endif

template <class F>
[[gnu::always_inline]] inline F load_lanes(const float* p) {
    F v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// True when some lane of the mask v is set.
template <int W>
[[gnu::always_inline]] inline bool any_lane(typename isa::Lanes<W>::I v) {
    if constexpr (W == 16) {
        return any_lane<8>(__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) |
                           __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15));
    } else if constexpr (W == 8) {
        return any_lane<4>(__builtin_shufflevector(v, v, 0, 1, 2, 3) | __builtin_shufflevector(v, v, 4, 5, 6, 7));
    } else {
        return ((v[0] | v[1]) | (v[2] | v[3])) != 0;
    }
}

// --- Operations that a level does with instructions of its own --------------------
// Each is written once for every level: the level's intrinsics where it has them (one
// helper with the level's target attribute, reached only from code compiled for that
// level), portable lanes otherwise, with the same results.

#if SORVELA_X86_DISPATCH
#if !defined(__clang__)
// GCC 12 reports the deliberately undefined registers inside the AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
namespace detail {

// The products of four rows of signed bytes with 64 rows of unsigned bytes, with AVX-512
// VNNI (see byte_products below).
SORVELA_TARGET_V4_VNNI inline void byte_products_vnni(const std::uint8_t* block, std::size_t groups,
                                                      const std::int8_t* rows, std::size_t width,
                                                      isa::Lanes<16>::I (*sums)[4]) {
    __m512i s[4][4] = {};
    for (std::size_t g = 0; g < groups; ++g) {
        const std::uint8_t* b = block + g * 256;
        const __m512i b0 = _mm512_loadu_si512(b);
        const __m512i b1 = _mm512_loadu_si512(b + 64);
        const __m512i b2 = _mm512_loadu_si512(b + 128);
        const __m512i b3 = _mm512_loadu_si512(b + 192);
#pragma GCC unroll 4
        for (std::size_t r = 0; r < 4; ++r) {
            std::int32_t four;
            std::memcpy(&four, rows + r * width + g * 4, sizeof four);
            const __m512i a = _mm512_set1_epi32(four);
            s[r][0] = _mm512_dpbusd_epi32(s[r][0], b0, a);
            s[r][1] = _mm512_dpbusd_epi32(s[r][1], b1, a);
            s[r][2] = _mm512_dpbusd_epi32(s[r][2], b2, a);
            s[r][3] = _mm512_dpbusd_epi32(s[r][3], b3, a);
        }
    }
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t v = 0; v < 4; ++v) sums[r][v] = reinterpret_cast<isa::Lanes<16>::I>(s[r][v]);
    }
}

// The points a, b, c, d of a layout y (x, y pairs) in the 64-bit lanes 0 .. 3: each point
// broadcast by a load alone and blended in, which keeps the shuffle unit free. The empty
// statement keeps the four broadcasts as they are: clang would otherwise fold them into
// loads of half registers and inserts, which all take the shuffle unit.
SORVELA_TARGET_V3 inline __m256 four_points(const float* y, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                            std::uint32_t d) {
    const auto* at = reinterpret_cast<const double*>(y);
    __m256d va = _mm256_broadcast_sd(at + a);
    __m256d vb = _mm256_broadcast_sd(at + b);
    __m256d vc = _mm256_broadcast_sd(at + c);
    __m256d vd = _mm256_broadcast_sd(at + d);
    __asm__("" : "+x"(va), "+x"(vb), "+x"(vc), "+x"(vd));
    __m256d v = _mm256_blend_pd(va, vb, 0x2);
    v = _mm256_blend_pd(v, vc, 0x4);
    v = _mm256_blend_pd(v, vd, 0x8);
    return _mm256_castpd_ps(v);
}

SORVELA_TARGET_V3 inline void eight_points_v3(const float* y, const std::uint32_t* q, isa::Lanes<8>::F* xs,
                                              isa::Lanes<8>::F* ys) {
    const __m256 lo = four_points(y, q[0], q[1], q[4], q[5]);  // x0 y0 x1 y1 | x4 y4 x5 y5
    const __m256 hi = four_points(y, q[2], q[3], q[6], q[7]);  // x2 y2 x3 y3 | x6 y6 x7 y7
    *xs = reinterpret_cast<isa::Lanes<8>::F>(_mm256_shuffle_ps(lo, hi, 0x88));
    *ys = reinterpret_cast<isa::Lanes<8>::F>(_mm256_shuffle_ps(lo, hi, 0xdd));
}

}  // namespace detail
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// The exact products of four rows of signed bytes (rows: 4 x width, width a multiple of 4)
// with the 64 rows of a block of unsigned bytes, laid out in groups of four elements: group
// g holds at block + 256 g the elements 4 g .. 4 g + 3 of row j at bytes 4 j .. 4 j + 3.
// sums[r][v] lane l: the sum over the elements of row r times block row 16 v + l, in 32 bits
// (no saturation). One instruction per 16 rows and four elements with AVX-512 VNNI.
template <isa::Level L>
[[gnu::always_inline]] inline void byte_products(const std::uint8_t* block, std::size_t groups,
                                                 const std::int8_t* rows, std::size_t width,
                                                 isa::Lanes<16>::I (*sums)[4]) {
#if SORVELA_X86_DISPATCH
    if constexpr (L == isa::Level::V4Vnni) {
        detail::byte_products_vnni(block, groups, rows, width, sums);
        return;
    }
#endif
    for (std::size_t r = 0; r < 4; ++r) {
        std::int32_t lane[64] = {};
        const std::int8_t* q = rows + r * width;
        for (std::size_t g = 0; g < groups; ++g) {
            const std::uint8_t* b = block + g * 256;
            for (std::size_t j = 0; j < 64; ++j) {
                lane[j] += static_cast<std::int32_t>(b[j * 4]) * q[g * 4] +
                           static_cast<std::int32_t>(b[j * 4 + 1]) * q[g * 4 + 1] +
                           static_cast<std::int32_t>(b[j * 4 + 2]) * q[g * 4 + 2] +
                           static_cast<std::int32_t>(b[j * 4 + 3]) * q[g * 4 + 3];
            }
        }
        for (std::size_t v = 0; v < 4; ++v) std::memcpy(&sums[r][v], lane + v * 16, sizeof(isa::Lanes<16>::I));
    }
}

// x and y of the points q[0 .. 7] of a layout y (x, y pairs), entry t in lane t.
template <isa::Level L>
[[gnu::always_inline]] inline void gather_points(const float* y, const std::uint32_t* q, isa::Lanes<8>::F* xs,
                                                 isa::Lanes<8>::F* ys) {
#if SORVELA_X86_DISPATCH
    if constexpr (L != isa::Level::Base) {
        detail::eight_points_v3(y, q, xs, ys);
        return;
    }
#endif
    for (int t = 0; t < 8; ++t) {
        (*xs)[t] = y[2 * static_cast<std::size_t>(q[t])];
        (*ys)[t] = y[2 * static_cast<std::size_t>(q[t]) + 1];
    }
}

// Calls visit(l) for every lane l whose mask is set, in lane order: the scatter of the
// rows a screen keeps. One test settles the common case of none.
template <int W, class Mask, class Visit>
[[gnu::always_inline]] inline void for_set_lanes(Mask mask, Visit&& visit) {
    if (!any_lane<W>(mask)) return;
    for (int l = 0; l < W; ++l) {
        if (mask[l]) visit(l);
    }
}

}  // namespace sorvela
