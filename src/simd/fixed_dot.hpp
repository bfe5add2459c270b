#pragma once
// The one product of two rows whose value a caller may see:
//
//   S(x, y) = the dot product in sixteen fused chains, then a fixed tree: chain l sums the
//             elements i = l, l + 16, l + 32, ... in index order with one fused
//             multiply-add each (acc = fma(x_i, y_i, acc), from acc = +0.0); then chain l
//             is added to chain l + 8 (l < 8), those to the ones four on (l < 4), two on,
//             and the last two.
//
// A fused multiply-add rounds once, the same on every processor, and the order is ours,
// so S has the same bits whatever the instruction set, the BLAS build or the compiler.
// Sixteen chains are the lanes of one AVX-512 register, two AVX2 ones or four SSE ones,
// so a product reads both rows in order at the rate of the loads, without reshuffling.
// A chain never holds -0.0 (an exact zero rounds to +0.0), so the chains a short row
// leaves empty add nothing. Half squared norms are 0.5 * S(x, x), which makes a row's
// distance to itself or to an exact copy (0.5 s - s) + 0.5 s = +0.0 exactly. Each term
// of S meets at most min(dim, ceil(dim / 16) + 4) roundings (adding an empty chain is
// exact), so the bound of one chain of dim terms holds for it (bound.hpp).
// Faster products in other orders (BLAS, integer codes) may screen or bound, but only S
// is kept.

#include <cstddef>
#include <vector>

#include "simd/isa.hpp"

namespace sorvela {

inline constexpr std::size_t kDotChains = 16;  // S's chains

// Every operation runs the widest version at or below `level` (isa.hpp); every version
// gives the same bits.

// S(x, y) over dim floats, one pair.
float fixed_dot(const float* x, const float* y, std::size_t dim, isa::Level level = isa::kWidest);

// out[t] = S(x[t], y[t]) for t < count.
void fixed_dots(const float* const* x, const float* const* y, std::size_t count, std::size_t dim, float* out,
                isa::Level level = isa::kWidest);

// out[t] = S(x, rows[t]) for t < count.
void fixed_dots_from(const float* x, const float* const* rows, std::size_t count, std::size_t dim, float* out,
                     isa::Level level = isa::kWidest);

// out[i] = 0.5 * S(x_i, x_i) for the n rows of the row-major matrix x (n x dim), on the pool.
void half_squared_norms(const float* x, std::size_t n, std::size_t dim, float* out, isa::Level level = isa::kWidest);
std::vector<float> half_squared_norms(const float* x, std::size_t n, std::size_t dim);

}  // namespace sorvela
