#pragma once
// exp and log whose results are ours: the C library's differ between versions (the wheel
// runs on any glibc from 2.27 on) and between instruction sets, so where they decide a
// result's bits, these are used instead. Plain double arithmetic in a fixed order (no
// fused contraction, see CMakeLists.txt), so the bits are the same on every processor and
// with every compiler. Accuracy: within a few units in the last place of a double, so the
// float forms are correctly rounded except where the exact value lies within about 1e-15
// of a half-way point between floats.

#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>

namespace sorvela::fixed {

namespace detail {

// ln 2 split so that k * kLn2High is exact for |k| < 2^21.
inline constexpr double kLn2High = 0x1.62e42fee00000p-1;
inline constexpr double kLn2Low = 0x1.a39ef35793c76p-33;
inline constexpr double kLog2E = 0x1.71547652b82fep+0;

// c[0] x^(N-1) + ... + c[N-1] by Horner's rule, in that order.
template <std::size_t N>
inline double horner(double x, const double (&c)[N]) {
    double p = c[0];
    for (std::size_t i = 1; i < N; ++i) p = p * x + c[i];
    return p;
}

// 1 / n! from n = 13 down to 0: e^r's Taylor series.
inline constexpr double kExpSeries[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                                        1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,      1.0 / 720.0,
                                        1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,         0.5,
                                        1.0,                1.0};
// 1 / (2 n + 1) from n = 11 down to 0: atanh's series in f^2.
inline constexpr double kAtanhSeries[] = {1.0 / 23.0, 1.0 / 21.0, 1.0 / 19.0, 1.0 / 17.0, 1.0 / 15.0, 1.0 / 13.0,
                                          1.0 / 11.0, 1.0 / 9.0,  1.0 / 7.0,  1.0 / 5.0,  1.0 / 3.0,  1.0};

// 2^k for k in [-1022, 1023].
inline double power_of_two(int k) { return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52); }

}  // namespace detail

// e^x: x = k ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor series to r^13 (the first
// term left out is below 4e-18 of the result), then scaled by 2^k.
inline double exp(double x) {
    if (x != x) return x;
    if (x > 709.8) return std::numeric_limits<double>::infinity();
    if (x < -745.2) return 0.0;
    const double k = std::floor(x * detail::kLog2E + 0.5);
    const double r = (x - k * detail::kLn2High) - k * detail::kLn2Low;
    const double p = detail::horner(r, detail::kExpSeries);
    const int e = static_cast<int>(k);
    if (e > 1023) return p * detail::power_of_two(1023) * 2.0;
    if (e < -1022) return p * detail::power_of_two(e + 1000) * detail::power_of_two(-1000);
    return p * detail::power_of_two(e);
}

inline float exp(float x) { return static_cast<float>(fixed::exp(static_cast<double>(x))); }

// ln x: x = m 2^e with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(f) with f = (m - 1) /
// (m + 1), |f| <= 0.172, by its series to f^23 (the first term left out is below 1e-18).
// NaN for x < 0 and NaN, -inf for 0, +inf for +inf.
inline double log(double x) {
    if (!(x > 0.0)) return x == 0.0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    if (x == std::numeric_limits<double>::infinity()) return x;
    int e = 0;
    double m = std::frexp(x, &e);  // [0.5, 1), exact
    if (m < 0.70710678118654752) {
        m = m + m;
        e = e - 1;
    }
    const double f = (m - 1.0) / (m + 1.0);
    const double s = f * f;
    const double p = detail::horner(s, detail::kAtanhSeries);
    const double k = static_cast<double>(e);
    return k * detail::kLn2High + ((2.0 * f) * p + k * detail::kLn2Low);
}

// log10 x, as ln x / ln 10.
inline double log10(double x) { return fixed::log(x) * 0x1.bcb7b1526e50ep-2; }

// base^n for a whole n >= 0, by repeated squaring (the same products on every machine).
inline double power(double base, std::uint64_t n) {
    double result = 1.0;
    while (n > 0) {
        if (n & 1U) result = result * base;
        base = base * base;
        n >>= 1U;
    }
    return result;
}

}  // namespace sorvela::fixed
