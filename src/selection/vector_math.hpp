#pragma once
// Element-wise single-precision kernels of the selection loop, written so the compiler
// vectorises them (no calls, no branches) and with the same bits on every instruction set
// (no fused multiply-add contraction, see CMakeLists.txt).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace sorvela {

namespace detail {

// Scalar or GCC-vector conversion of int32 lanes to float lanes.
template <class F, class I>
[[gnu::always_inline]] inline F to_float_lanes(I v) {
    if constexpr (std::is_same_v<I, std::int32_t>) {
        return static_cast<F>(v);
    } else {
        return __builtin_convertvector(v, F);
    }
}

// log(x * 2^-scale) for a positive normal or infinite x: reduces x to m * 2^e with m in
// [sqrt(1/2), sqrt(2)) and evaluates log(1 + f), f = m - 1, by a degree-9 polynomial.
// F, I, U are float, int32_t, uint32_t, or GCC vectors of them with the same lane count:
// the same operations in the same order either way.
template <class F, class I, class U>
[[gnu::always_inline]] inline F log_scaled(F x, I scale) {
    const U bits = std::bit_cast<U>(x);
    I e = std::bit_cast<I>(bits >> 23) - 126 - scale;
    F m = std::bit_cast<F>((bits & 0x007FFFFFu) | 0x3F000000u);  // [0.5, 1)
    const auto small = m < 0.70710678f;
    e = small ? e - 1 : e;
    m = small ? m + m : m;
    const F f = m - 1.0f;
    const F z = f * f;
    F p = F{} + 7.0376836292e-2f;
    p = p * f - 1.1514610310e-1f;
    p = p * f + 1.1676998740e-1f;
    p = p * f - 1.2420140846e-1f;
    p = p * f + 1.4249322787e-1f;
    p = p * f - 1.6668057665e-1f;
    p = p * f + 2.0000714765e-1f;
    p = p * f - 2.4999993993e-1f;
    p = p * f + 3.3333331174e-1f;
    const F fe = to_float_lanes<F>(e);
    F y = p * f * z;
    y = y + fe * -2.12194440e-4f;
    y = y - 0.5f * z;
    const F r = (f + y) + fe * 0.693359375f;
    return x == std::numeric_limits<float>::infinity() ? x : r;
}

}  // namespace detail

// Natural logarithm for x in [FLT_MIN, +inf], within one unit in the last place;
// log(+inf) = +inf.
[[gnu::always_inline]] inline float log_normal_positive(float x) {
    return detail::log_scaled<float, std::int32_t, std::uint32_t>(x, 0);
}

// The same, lane by lane, for GCC vectors of floats F with matching int32 and uint32
// vectors I and U.
template <class F, class I, class U>
[[gnu::always_inline]] inline F log_normal_positive_lanes(F x) {
    return detail::log_scaled<F, I, U>(x, I{});
}

// Natural logarithm for any x, with the usual special values: NaN for x < 0 and NaN,
// -inf for +-0, +inf for +inf; subnormal x are scaled into the normal range first.
[[gnu::always_inline]] inline float log_any(float x) {
    constexpr float kMinNormal = std::numeric_limits<float>::min();
    const bool subnormal = x < kMinNormal;
    const float r = detail::log_scaled<float, std::int32_t, std::uint32_t>(subnormal ? x * 8388608.0f : x,
                                                                          subnormal ? 23 : 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float neg_inf = -std::numeric_limits<float>::infinity();
    return x > 0.0f ? r : (x == 0.0f ? neg_inf : nan);
}

}  // namespace sorvela
