#pragma once
// Lane helpers for the kernels written once per instruction-set level (isa.hpp): fused
// multiply-adds, broadcasts and loads over the vector types of isa::Lanes.

#include <cmath>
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
