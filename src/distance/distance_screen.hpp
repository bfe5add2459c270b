#pragma once
// DistanceScreen: a compact 8-bit copy of a DistanceCalculator's rows (one scale per row)
// that settles, for most rows, whether the exact distance to a query row can lie below a
// given bound, without reading the row itself.
//
// With x~ the 8-bit approximation of row x, e = |x - x~| and u the float rounding unit,
// the float dot product S that the calculator computes for rows x and r satisfies
//
//   S <= A + e |r| + gamma (|x~| + |x|) |r| = U,   gamma = (d + 8) u / (1 - (d + 8) u),
//
// where A is the float product of x~ and r (both products' rounding errors are within
// gamma times the product of the norms, as long as nothing overflows). Where the
// processor multiplies 8-bit integers directly, r is coded too and A = x~ . r~ is exact:
// then U = A + e |r| + |x~| e_r + gamma |x| |r|. Float subtraction
// and addition are monotonic, so clamp((h_x - U) + h_r), evaluated in floats, is a lower
// bound of the calculator's distance clamp((h_x - S) + h_r), bit for bit. Rows where that
// lower bound is not below the bound cannot move it and are skipped; the others are
// computed exactly. The result is therefore the same as lowering against every exact
// distance, while most of the matrix is read at a quarter of the size.

#include <cstdint>
#include <vector>

#include "distance/distance_calculator.hpp"

namespace sorvela {

// The 8-bit code of one row x: x~ = scale * codes, codes in [-127, 127]. Rows with a NaN
// or infinite value or a norm above 1e18 are not screened (their codes are not written);
// the norms are computed in doubles.
struct RowCode {
    bool screened;      // finite and not too large
    float scale;        // the row is approximated by scale * codes
    double norm;        // |x|
    double error_norm;  // |x - scale * codes|
    double code_norm;   // |scale * codes|
};

RowCode encode_row(const float* x, std::size_t dim, std::int8_t* codes);

// A float not below the double v (covering the double rounding of the norms too).
float rounded_up(double v);

// gamma of the bound above for dot products of dim elements, rounded up.
float product_rounding_bound(std::size_t dim);

class DistanceScreen {
public:
    explicit DistanceScreen(const DistanceCalculator& calculator);

    // For every row i: bound[i] = d(i, a) where bound[i] > d(i, a), with d exactly as
    // calculator.row_distance(i, a); computed on the pool. `calculator` must be the one
    // the screen was built from, and every bound must be non-negative.
    // `integer_products` false forces the float products (for tests on machines that
    // have integer ones).
    void lower_to_distances_from_row(const DistanceCalculator& calculator, std::uint64_t a, float* bound,
                                     bool integer_products = true) const;

private:
    std::size_t rows_ = 0;
    std::size_t dim_ = 0;
    std::vector<std::int8_t> codes_;   // rows x dim; row i is approximated by scales_[i] * codes
    std::vector<float> scales_;       // rows
    std::vector<float> error_norms_;  // |x - x~|, rounded up; +inf for rows never screened
    std::vector<float> code_norms_;   // |x~|, rounded up
    std::vector<std::int32_t> code_sums_;  // sum of the codes of each row
    std::vector<float> norms_;        // |x|, rounded up; +inf for rows never screened
};

}  // namespace sorvela
