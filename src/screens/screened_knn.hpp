#pragma once
// The k smallest distances from every row of one set to the other rows, with exact
// products for only a few pairs: a bound from a handful of projected coordinates per row
// rules out nearly every other pair first. Pays on rows that lie close to a
// low-dimensional subspace (model embeddings); elsewhere the caller's plain search runs.
//
// The bound. Q: p x dim with orthonormal rows up to rounding (doubles; the Gram matrix
// QQ^T has its eigenvalues within [1 - delta, 1 + delta], by Gershgorin), Pi the
// orthogonal projection onto their span, c a fixed centre, y_i = Q (x_i - c) in doubles
// and y~_i its rounding to floats, which the products use (|y~_i - Q (x_i - c)| <= eps
// M_i, M_i >= max(|x_i|, |x_i - c|)), and r_i >= |(I - Pi)(x_i - c)| from |x_i - c|^2 -
// |Pi (x_i - c)|^2 in doubles, rounded up. For u = x_i - x_j,
//
//   |u|^2 = |Pi u|^2 + |(I - Pi) u|^2,   |(I - Pi) u| <= r_i + r_j,
//   |Q u|^2 / (1 + delta) <= |Pi u|^2 <= |Q u|^2 / (1 - delta),
//
// and |Q u| differs from A = |y~_i - y~_j| by at most eps (M_i + M_j). A^2 is computed as
// (|y~_i|^2 + |y~_j|^2) - 2 y~_i . y~_j with the dot product in any order (a p-wide
// sgemm), within gamma_p (|y~_i| + |y~_j|)^2. The calculator's distance D(i, j) =
// clamp((h_j - S) + h_i) lies within 0.5 gamma_d (|x_i| + |x_j|)^2 + tiny of |u|^2 / 2
// (projection_screen.hpp). With (M_i + M_j)^2 <= 2 (M_i^2 + M_j^2) and (r_i + r_j)^2 <=
// 2 (r_i^2 + r_j^2), every slack splits into one term per row:
//
//   lo(i, j) = beta a2 - (L_i + L_j)  <=  D(i, j)  <=  alpha a2 + (U_i + U_j) = hi(i, j),
//
// with a2 the computed A^2, alpha >= 1 / (2 (1 - delta)), beta <= 1 / (2 (1 + delta)),
// L_i = C M_i^2 + tiny and U_i = r_i^2 + L_i, where C covers every rounding above and
// that of evaluating lo and hi in floats (per-row terms are rounded up from doubles).
//
// For row i, T_i = the k-th smallest of { hi(i, j) : j != i } and its own entry FLT_MAX
// is at least the k-th smallest of its distances, so a row j with lo(i, j) > T_i is
// strictly farther than that: it is not among the k smallest values whatever the ties.
// Every other row gets the exact distance (fixed_dot.hpp's S, as nearest.hpp), so the
// result is the exact one, bit for bit, whatever the bounds. Rows that are not finite or
// whose norm exceeds 1e15 have L = U = +inf: a candidate of every row, with every row a
// candidate of theirs. Any NaN bound keeps the pair.
//
// Memory: p + 3 floats per row, and per task one block of products and the rows' heaps.

#include <cstddef>

#include "distance/distance_calculator.hpp"
#include "simd/isa.hpp"

namespace sorvela {

struct ScreenedKnnOptions {
    std::size_t min_rows = 8192;  // below this the plain search is about as fast
    std::size_t dims = 0;         // 0: chosen from the rows' spread; otherwise this many (tests)
    bool always = false;          // skip the check that the screen pays (tests)
    isa::Level level = isa::kWidest;  // the kernels' widest versions at or below it (tests)
};

// out (n x k, k < n): the k smallest distances from each row of the calculator to the
// others, its own row counting as FLT_MAX, ascending. Returns false, with out untouched,
// when the screen would not pay for these rows: too few or too narrow, too many rows
// without a bound, no small basis that holds nearly all of their spread, or too many
// pairs left over on a sample of rows. Deterministic: the same rows give the same answer.
bool screened_nearest_distances(const DistanceCalculator& calculator, std::size_t k, float* out,
                                const ScreenedKnnOptions& options = {});


}  // namespace sorvela
