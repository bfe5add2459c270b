#pragma once
// DistanceScreen: a compact 8-bit copy of a DistanceCalculator's rows (one scale per row)
// that settles, for most rows, whether the exact distance to a query row can lie below a
// given bound, without reading the row itself.
//
// With x~ = s_x c_x the 8-bit approximation of row x (one scale, codes within +-127),
// e = |x - x~|, likewise r~ and e_r for the query row r, and u the float rounding unit,
// the float dot product S that the calculator computes for rows x and r satisfies
//
//   S <= x . r + gamma |x| |r| <= A + e |r| + |x~| e_r + gamma |x| |r| = U,
//   gamma = (d + 8) u / (1 - (d + 8) u),
//
// as long as nothing overflows, because x . r = x~ . r~ + (x - x~) . r + x~ . (r - r~).
// A = x~ . r~ = s_x s_r (c_x . c_r) comes from exact integer products of the codes (32-bit
// sums over segments short enough not to overflow, added in 64 bits), and U is evaluated
// in floats with a slack term that covers the roundings of that evaluation. Float subtraction
// and addition are monotonic, so clamp((h_x - U) + h_r), evaluated in floats, is a lower
// bound of the calculator's distance clamp((h_x - S) + h_r), bit for bit. Rows where that
// lower bound is not below the bound cannot move it and are skipped; the others are
// computed exactly. The result is therefore the same as lowering against every exact
// distance, while most of the matrix is read at a quarter of the size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "distance/distance_calculator.hpp"

namespace sorvela {

// The 8-bit code of one row x: x~ = scale * codes, codes in [-127, 127]. Rows with a NaN
// or infinite value or a norm above 1e18 are not screened (their codes are not written);
// the norms are computed in doubles.
struct RowCode {
    bool screened;      // finite and not too large
    float scale;
    double norm;        // |x|
    double error_norm;  // |x - scale * codes|
    double code_norm;   // |scale * codes|
};

// The kernels of a screen, compiled once per instruction-set level; every version gives
// the same bits.
struct ScreenKernels {
    // The codes (dim values within +-127) and norms of row x (dim floats).
    using EncodeRow = RowCode (*)(const float* x, std::size_t dim, std::int8_t* codes);
    // out[r] = sum_j codes[r][j] * query[j], exact, for codes: rows x dim and query: dim
    // values within +-127.
    using IntegerDots = void (*)(const std::int8_t* codes, std::size_t rows, std::size_t dim,
                                 const std::int16_t* query, std::int64_t* out);

    EncodeRow encode_row;
    IntegerDots integer_dots;

    // The widest versions this processor supports, chosen once.
    static ScreenKernels widest();
    // Every version this processor supports, widest first (for tests).
    static std::vector<EncodeRow> encode_row_versions();
    static std::vector<IntegerDots> integer_dots_versions();
};

// The code of row x (dim floats) by the widest encoder this processor supports.
RowCode encode_row(const float* x, std::size_t dim, std::int8_t* codes);

// A float not below the double v (covering the double rounding of the norms too).
float rounded_up(double v);

// gamma of the bound above for dot products of dim elements, rounded up.
float product_rounding_bound(std::size_t dim);

class DistanceScreen {
public:
    explicit DistanceScreen(const DistanceCalculator& calculator, const ScreenKernels& kernels = ScreenKernels::widest());

    // For every row i: bound[i] = d(i, a) where bound[i] > d(i, a), with d exactly as
    // calculator.row_distance(i, a); computed on the pool. `calculator` must be the one
    // the screen was built from, and every bound must be non-negative.
    void lower_to_distances_from_row(const DistanceCalculator& calculator, std::uint64_t a, float* bound) const;

private:
    ScreenKernels kernels_;
    std::size_t rows_ = 0;
    std::size_t dim_ = 0;
    std::vector<std::int8_t> codes_;   // rows x dim; row i is approximated by scales_[i] * codes
    std::vector<float> scales_;       // rows
    std::vector<float> error_norms_;  // |x - x~|, rounded up; +inf for rows never screened
    std::vector<float> code_norms_;   // |x~|, rounded up
    std::vector<float> norms_;        // |x|, rounded up; +inf for rows never screened
};

}  // namespace sorvela
