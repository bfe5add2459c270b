#pragma once
// ProjectionScreen: a few bytes per row (the row's coordinates in a small basis that holds
// most of the rows' spread, coded in 8 bits) that settle, for most rows, that a query row
// cannot lower the row's bound, without reading the row or its 8-bit copy.
//
// Let Q be the p x dim basis (float rows; rho >= ||Q||_2, computed with its rounding
// covered), y~_i = o + s * q_i the coded coordinates of row x_i (8-bit q_i, one scale s_k
// and offset o_k per coordinate) and e_i >= |y~_i - Q x_i| (the coding error measured in
// double, plus gamma |Q|_F |x_i| for the float product Q x_i). Then
//
//   |x_i - x_a| >= |Q (x_i - x_a)| / rho >= (|y~_i - y~_a| - e_i - e_a) / rho,
//
// and |y~_i - y~_a|^2 = sum_k s_k^2 (q_ik - q_ak)^2 needs the codes alone.
//
// The calculator's float distance D(i, a) = clamp((h_i - S) + h_a) lies within
// E = 0.5 gamma (|x_i| + |x_a|)^2 + tiny of half the squared distance (gamma =
// (dim + 8) u / (1 - (dim + 8) u) covers the three dot products and the two additions,
// tiny = 1e-30 covers underflow), so D(i, a) >= b as soon as |x_i - x_a|^2 >= 2 (b + E),
// which holds as soon as
//
//   |x_i - x_a| >= sqrt(2 b + 2 tiny) + sqrt(gamma) (|x_i| + |x_a|).
//
// With the constant slack of each row, a_i = e_i + rho sqrt(gamma) |x_i|, and its radius
// R_i = a_i + rho sqrt(2 b_i + 2 tiny), which moves with the row's bound b_i, a row with
//
//   |y~_i - y~_a| >= R_i + a_a
//
// has D(i, a) >= b_i: lowering (b_i = D(i, a) where b_i > D(i, a)) leaves it alone.
// Slacks and radii are rounded up; the test compares acc (1 - 2^-14) >= t^2 (1 + 2^-20),
// where acc, the float sum of the p terms s_k^2 (q_ik - q_ak)^2 (squares of small integers,
// exact; scales squared rounded down; every term normal or zero), is at most (1 + u)^(p+1)
// times the exact sum and t = R_i + a_a in floats is at least (1 - u) times the exact sum,
// so the test never passes where the exact one fails, bit for bit. A row whose bound is 0
// can never be lowered (distances are never negative): its radius is -inf, t is clamped
// to 0 from below, and it is always skipped. Rows that are not finite or too large have an infinite slack and are
// never skipped; a query row with an infinite slack skips nothing.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "distance/distance_calculator.hpp"
#include "screens/basis.hpp"
#include "simd/isa.hpp"

namespace sorvela {

struct ProjectionOptions {
    std::size_t min_rows = 32768;  // below this one pass over the rows is cheap
    std::size_t dims = 0;          // 0: chosen from the rows' spread; otherwise this many (tests)
};

class ProjectionScreen {
public:
    // The screen of the calculator's rows, or nothing when the rows are too few or too
    // narrow, or no basis of at most 64 directions holds nearly all of their spread.
    // Deterministic: the same rows give the same screen.
    static std::optional<ProjectionScreen> build(const DistanceCalculator& calculator,
                                                 const ProjectionOptions& options = {});

    std::size_t dims() const { return dims_; }

    // False for a query row that is not finite or too large: it rules nothing out.
    bool screens_from(std::uint64_t a) const { return slack_[a] < std::numeric_limits<float>::infinity(); }

    // radii = the radius of every row i for limits[i], padded with -inf to whole blocks.
    void compute_radii(const float* limits, std::vector<float>& radii) const;
    float radius(std::size_t i, float limit) const;

    // For every row i: limits[i] = d(i, a) where limits[i] > d(i, a), with d exactly as
    // calculator.row_distance(i, a), computed only for the rows the codes cannot rule out;
    // radii (from compute_radii) follow the bounds. Returns the number of rows computed.
    // `calculator` must be the one the screen was built from. The kernels are the widest
    // versions at or below `level` (isa.hpp).
    std::size_t lower_to_distances_from_row(const DistanceCalculator& calculator, std::uint64_t a, float* limits,
                                            float* radii, isa::Level level = isa::kWidest) const;

    // The number of rows that lower_to_distances_from_row would compute; changes nothing.
    std::size_t count_candidates(std::uint64_t a, const float* radii) const;

private:
    ProjectionScreen() = default;
    void code_rows(const DistanceCalculator& calculator, const std::vector<float>& q, const std::vector<float>& offsets,
                   const std::vector<float>& scales, double frobenius_up);

    template <class Visit>
    void for_candidates(std::uint64_t a, const float* radii, isa::Level level, Visit&& visit) const;

    std::size_t rows_ = 0;
    std::size_t dims_ = 0;                // p
    float rho_ = 0.0f;                    // >= ||Q||_2
    std::vector<float> weights_;          // p: s_k^2, rounded down
    std::vector<std::int8_t> codes_;      // blocks of 16 rows; within a block coordinate-major (p x 16)
    std::vector<float> slack_;            // rows: a_i, rounded up; +inf for rows never skipped
};

}  // namespace sorvela
