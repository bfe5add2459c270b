#pragma once
// DistanceScreen: a compact 8-bit copy of a DistanceCalculator's rows (one scale per row)
// that settles, for most rows, whether the exact distance to a query row can lie below a
// given bound, without reading the row itself.
//
// The bound is the 8-bit one of bound.hpp: with the row x and the query row r both coded
// (row_code.hpp; within code_row_limit and code_query_limit of the kernel's level,
// lanes.hpp), A = x~ . r~ = s_x s_r (c_x . c_r) comes from exact integer products of the
// codes (32-bit sums over segments short enough not to overflow, added in 64 bits), and
// clamp((h_x - (A + m)) + h_r) is a lower bound of the calculator's distance, bit for
// bit. Rows where that lower bound is not below their bound cannot move it and are
// skipped; the others are computed exactly, unless the same codes' upper bound of another
// query row's distance already lies below it. The result is therefore the same as
// lowering against every exact distance, while most of the matrix is read at a quarter of
// the size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "distance/distance_calculator.hpp"
#include "runtime/large_pages.hpp"
#include "screens/row_code.hpp"

namespace sorvela {

// out[r] = sum_j codes[r][j] * query[j], exact at every width, for codes: rows x dim and
// query: dim values within +-127 (the screen's integer products; exposed for tests).
void integer_dots(const std::int8_t* codes, std::size_t rows, std::size_t dim, const std::int16_t* query,
                  std::int64_t* out, isa::Level level = isa::kWidest);

class DistanceScreen {
public:
    // The kernels are the widest versions at or below `level` (isa.hpp).
    explicit DistanceScreen(const DistanceCalculator& calculator, isa::Level level = isa::kWidest);

    // For every row i: limits[i] = d(i, a) where limits[i] > d(i, a), with d exactly as
    // calculator.row_distance(i, a); computed on the pool. `calculator` must be the one
    // the screen was built from, and every bound must be non-negative.
    void lower_to_distances_from_row(const DistanceCalculator& calculator, std::uint64_t a, float* limits) const;
    // The same for a row x that is not one of the calculator's, with half norm hx =
    // 0.5 * S(x, x): limits[i] = d(i, x) as calculator.row_distances_to gives it.
    void lower_to_distances_to(const DistanceCalculator& calculator, const float* x, float hx, float* limits) const;
    // The same for several rows at once, xs[k] with half norms hxs[k]: every limit ends as
    // the smallest of itself and its distances to them. The 8-bit copy is read once for
    // all of them (a block of rows is taken against every row before the next block).
    void lower_to_distances_to_many(const DistanceCalculator& calculator, const float* const* xs, const float* hxs,
                                    std::size_t count, float* limits) const;

private:
    isa::Level level_;
    std::size_t rows_ = 0;
    std::size_t dim_ = 0;
    LargeVector<std::int8_t> codes_;  // rows x dim; row i is approximated by scales_[i] * codes
    std::vector<float> scales_;       // rows
    std::vector<float> error_norms_;  // |x - x~|, rounded up; +inf for rows never screened
    std::vector<float> code_norms_;   // |x~|, rounded up
    std::vector<float> norms_;        // |x|, rounded up; +inf for rows never screened
    std::vector<std::int32_t> row_sums_;  // the sum of each row's codes
};

}  // namespace sorvela
