#pragma once
// The distance from every query row to its nearest base row, under the half squared
// distance of distance_calculator.hpp:
//
//   out[q] = min over b of clamp((h_b - S(q, b)) + h_q)
//
// where S(q, b) is the fixed-order product of fixed_dot.hpp, so every path below gives the
// same bits.
//
// The paths:
//
// - exact: every product in floats, vectorised over base rows (one kernel per
//   instruction set, the same IEEE operations on each);
// - screen: both sides coded in bytes (row_code.hpp) and multiplied exactly in integers,
//   with the 8-bit dot products of AVX-512 VNNI, or with AVX2's byte products on codes
//   within +-63 (whose 16-bit pair sums would otherwise saturate; a portable version
//   computes the same integers, and processors without AVX2 take the exact path), which
//   bounds every distance from both sides (the 8-bit bound of bound.hpp). The smallest
//   upper bound of a query row is an upper bound of its nearest distance; a base row
//   whose lower bound exceeds it cannot be nearest. The survivor with the smallest lower
//   bound gets the exact product first, and only the others whose lower bounds do not
//   exceed its distance get theirs. Rows that cannot be coded (NaN, infinite or huge
//   values) have infinite margins and are always computed exactly; a query row with a NaN
//   half norm is at +0.0 from every row;
// - projected screen: where the base rows hold most of their spread in a part of their
//   directions and the work is large, both sides are coded in those directions instead
//   (fewer bytes a pair), the rest of each row bounded by its length outside them; the
//   most promising row's exact distance then narrows the candidates.
//
// queries: nq x dim, base: nb x dim, row-major, with their half squared norms
// (h = 0.5 * x . x). Memory: the base coded (nb x dim bytes) or transposed (nb x dim
// floats), plus a few rows of bounds per thread; nothing of the size of nq x dim.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/knn.hpp"
#include "simd/isa.hpp"

namespace sorvela {

// Which path runs: the screen where the byte products have instructions of their own
// (VNNI, AVX2) and the exact path elsewhere (automatic), or one of them whatever the
// processor (tests); `projected` runs the screen on the base's leading directions (below)
// whatever the processor and the sizes (tests).
enum class Screen { automatic, always, never, projected };

// out[q] for q in [0, in.nq); in.nb must be at least 1. The kernels are the widest
// versions at or below `level` (isa.hpp); every path and version gives the same bits.
void nearest_distances(const KnnInput& in, float* out, Screen screen = Screen::automatic,
                       isa::Level level = isa::kWidest);

// The number of leading directions the automatic screen codes both sides in, 0 where it
// codes the rows as they are (tests, benchmarks).
std::size_t screen_directions(const KnnInput& in);

// The k smallest distances from every row of one set to the other rows of it (in.queries
// == in.base, 1 <= k < n), ascending in out (n x k): what k_nearest gives with
// SameIndex::largest_finite for such rows, bit for bit. The rows are coded as above (in
// their leading directions where these leave out little of the spread), each pair of rows
// is bounded once for both of them, and the pairs that a bound cannot rule out for either
// row get their exact distances. Returns false, with out
// untouched, where it does not run: processors without AVX2 (automatic), rows with a
// value that cannot be coded or a half norm that is not finite, rows wider than 16,384.
// Memory: the rows coded (n x dim bytes at most) and k floats per row (k pairs of a float
// and an index more while seeds are taken, for k up to 64).
// Seeds: whether rows first take bounds from a sample of blocks (automatic: where a probe of
// a few rows finds that bounds from one block would rule out little; always: tests).
enum class Seeds { automatic, always, never };
bool screened_k_nearest(const KnnInput& in, std::size_t k, float* out, Screen screen = Screen::automatic,
                        isa::Level level = isa::kWidest, Seeds seeds = Seeds::automatic);

// The number of leading directions screened_k_nearest codes the rows in, 0 where it codes
// them as they are (tests, benchmarks).
std::size_t k_screen_directions(const KnnInput& in);

// d(q, b) exactly as above (fixed_dot.hpp's S) for pairs of rows:
// out[p] = clamp((h_b - S(q, b)) + h_q) with q = pairs[p].query and b = pairs[p].base.
struct RowPair {
    std::uint32_t query;
    std::uint32_t base;
};
void exact_pair_distances(const KnnInput& in, const RowPair* pairs, std::size_t count, float* out,
                          isa::Level level = isa::kWidest);

}  // namespace sorvela
