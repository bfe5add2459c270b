#pragma once
// The bound every screen rests on, stated once.
//
// A screen keeps a compact approximation of every row (8-bit codes, coordinates in a few
// strong directions, or a product summed by BLAS in an order of its own) and computes the
// exact distance d(q, b) = clamp((h_b - S) + h_q) (S of fixed_dot.hpp, h = 0.5 S(x, x))
// only where a rigorous bound from the approximation cannot decide. The pieces:
//
// Products. Any order of summing dim products, fused or not, lies within gamma |x| |y| of
// the exact product, gamma = (dim + 8) u / (1 - (dim + 8) u), u = 2^-24 (the 8 covers a
// few operations more); S is one such order. So a product P in another order lies within
// 2 gamma |q| |b| of S, and an 8-bit approximation x~ = s c with error e = |x - x~| gives
// |S - q~ . b~| <= e_b |q| + |b~| e_q + gamma |b| |q|, because x . y = x~ . y~ +
// (x - x~) . y + x~ . (y - y~).
//
// Norms. S(x, x) >= (1 - gamma) |x|^2, so |x| <= sqrt((2 h + tiny) / (1 - gamma)), rounded
// up (tiny covers underflow). Rows whose norm exceeds kLargestNorm, or that are not
// finite, are never screened: every product and square of two norms below it stays far
// inside the float range, with room for the constants of the bounds.
//
// Evaluation in floats. With A the approximate product and M its margin in real
// arithmetic, m = widened(A, M) adds a slack term that covers the roundings of computing
// M and A +- m (a few units in the last place against 2^-20 of the magnitudes). Float
// subtraction and addition are monotonic, so
//
//   clamp((h_b - (A + m)) + h_q)  <=  d(q, b)  <=  clamp((h_b - (A - m)) + h_q)
//
// bit for bit. A NaN or infinite margin makes the lower bound +0.0; the upper bound must
// then be read as +inf (upper_distance does).
//
// Rounding up. Terms computed in doubles reach floats through up(), which rounds toward
// +inf (and down() toward -inf), also below FLT_MIN.

#include <cmath>
#include <cstddef>
#include <limits>

namespace sorvela::bound {

inline constexpr double kUnit = 0x1p-24;        // the rounding unit of floats
inline constexpr double kDoubleUnit = 0x1p-53;  // and of doubles
inline constexpr float kSlack = 0x1p-20f;
inline constexpr float kTiny = 1e-30f;
inline constexpr double kLargestNorm = 1e15;
inline constexpr float kInfinity = std::numeric_limits<float>::infinity();

// (terms u) / (1 - terms u) for the unit u of floats or doubles.
inline double gamma_of(double terms, double unit = kUnit) { return terms * unit / (1.0 - terms * unit); }

// gamma of a product over dim elements.
inline double product_gamma(std::size_t dim) { return gamma_of(static_cast<double>(dim + 8)); }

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

// A double not below |x|, from h = 0.5 S(x, x); NaN or +inf when h is.
inline double norm_from_half_norm(float half_norm, double gamma) {
    return std::sqrt((2.0 * static_cast<double>(half_norm) + 1e-30) / (1.0 - gamma)) * (1.0 + 1e-9);
}

// The same as a float.
inline float norm_bound(float half_norm, double gamma) { return up(norm_from_half_norm(half_norm, gamma)); }

// A float not below the exact value of a non-negative term computed in doubles from sums
// of `terms` products (each sum within terms 2^-53 of exact; a square root halves that and
// adds one unit).
inline float sum_up(double value, std::size_t terms) {
    return up(value * (1.0 + gamma_of(static_cast<double>(terms + 2), kDoubleUnit)));
}

// Whether a row with this norm bound is screened at all.
inline bool screenable(double norm) { return norm <= kLargestNorm; }

// The margin to add to and take from a float approximation A (a float or a vector of
// them) that lies within M of the exact value in real arithmetic.
template <class T>
[[gnu::always_inline]] inline T widened(T approx, T margin) {
    const T magnitude = approx < T{} ? -approx : approx;
    return margin + (magnitude + margin) * kSlack + kTiny;
}

// The upper bound clamp(v) with NaN read as +inf.
inline float upper_distance(float v) { return v == v ? (v > 0.0f ? v : 0.0f) : kInfinity; }

}  // namespace sorvela::bound
