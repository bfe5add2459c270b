#pragma once
// DistanceScreen: a compact 8-bit copy of a DistanceCalculator's rows (one scale per row)
// that settles, for most rows, whether the exact distance to a query row can lie below a
// given bound, without reading the row itself.
//
// The bound is the 8-bit one of bound.hpp: with the row x and the query row r both coded
// (row_code.hpp), A = x~ . r~ = s_x s_r (c_x . c_r) comes from exact integer products of
// the codes (32-bit sums over segments short enough not to overflow, added in 64 bits),
// and clamp((h_x - (A + m)) + h_r) is a lower bound of the calculator's distance, bit for
// bit. Rows where that lower bound is not below their bound cannot move it and are
// skipped; the others are computed exactly. The result is therefore the same as lowering
// against every exact distance, while most of the matrix is read at a quarter of the size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "distance/distance_calculator.hpp"
#include "screens/row_code.hpp"

namespace sorvela {

// The kernels of a screen, compiled once per instruction-set level; every version gives
// the same bits.
struct ScreenKernels {
    // out[r] = sum_j codes[r][j] * query[j], exact, for codes: rows x dim and query: dim
    // values within +-127.
    using IntegerDots = void (*)(const std::int8_t* codes, std::size_t rows, std::size_t dim,
                                 const std::int16_t* query, std::int64_t* out);

    EncodeRowFn encode_row;
    IntegerDots integer_dots;

    // The widest versions this processor supports, chosen once.
    static ScreenKernels widest();
    // Every version this processor supports, widest first (for tests).
    static std::vector<IntegerDots> integer_dots_versions();
};

class DistanceScreen {
public:
    explicit DistanceScreen(const DistanceCalculator& calculator, const ScreenKernels& kernels = ScreenKernels::widest());

    // For every row i: limits[i] = d(i, a) where limits[i] > d(i, a), with d exactly as
    // calculator.row_distance(i, a); computed on the pool. `calculator` must be the one
    // the screen was built from, and every bound must be non-negative.
    void lower_to_distances_from_row(const DistanceCalculator& calculator, std::uint64_t a, float* limits) const;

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
