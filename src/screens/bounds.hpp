#pragma once
// Rounding allowances for bounding the exact distance d(q, b) = clamp((h_b - S) + h_q)
// (S of fixed_dot.hpp, h = 0.5 S(x, x)) from a product P of the same rows summed in any
// other order (a BLAS kernel, say).
//
// Any order of summing dim products, fused or not, lies within gamma |x| |y| of the exact
// product, gamma = (dim + 8) u / (1 - (dim + 8) u) with u = 2^-24 (the 8 covers a few
// operations more); so does S, hence |P - S| <= 2 gamma |q| |b| = M. The norms come from
// the half norms: S(x, x) >= (1 - gamma) |x|^2, so |x| <= sqrt((2 h + tiny) / (1 - gamma)),
// rounded up (tiny covers underflow). With m = widened(P, M), whose slack term covers the
// roundings of computing M and P +- m (a few units in the last place against 2^-20 of the
// magnitudes), float subtraction and addition being monotonic,
//
//   clamp((h_b - (P + m)) + h_q)  <=  d(q, b)  <=  clamp((h_b - (P - m)) + h_q)
//
// bit for bit. A NaN or infinite norm makes m infinite or NaN: the lower bound is then +0.0
// and the upper bound must be read as +inf (upper_distance does).

#include <cmath>
#include <cstddef>
#include <limits>

namespace sorvela::bounds {

inline constexpr float kSlack = 0x1p-20f;
inline constexpr float kTiny = 1e-30f;
inline constexpr float kInfinity = std::numeric_limits<float>::infinity();

// (terms u) / (1 - terms u) for the unit u of floats (2^-24) or doubles (2^-53).
inline double gamma_of(double terms, double unit) { return terms * unit / (1.0 - terms * unit); }

// A float not below the double v, and one not above it.
inline float up(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, kInfinity);
    return f;
}
inline float down(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, -kInfinity);
    return f;
}

// gamma of a product over dim elements, as a double.
inline double product_gamma(std::size_t dim) { return gamma_of(static_cast<double>(dim + 8), 0x1p-24); }

// A float not below |x|, from h = 0.5 S(x, x); NaN or +inf when h is.
inline float norm_bound(float half_norm, double gamma) {
    return up(std::sqrt((2.0 * static_cast<double>(half_norm) + 1e-30) / (1.0 - gamma)) * (1.0 + 1e-9));
}

// The margin to add to and take from a float product `approx` that lies within `margin`
// of the exact value in real arithmetic (see the header).
inline float widened(float approx, float margin) { return margin + (std::fabs(approx) + margin) * kSlack + kTiny; }

// The upper bound clamp(v) with NaN read as +inf.
inline float upper_distance(float v) { return v == v ? (v > 0.0f ? v : 0.0f) : kInfinity; }

}  // namespace sorvela::bounds
