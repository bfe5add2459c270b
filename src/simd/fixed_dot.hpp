#pragma once
// The one product of two rows whose value a caller may see:
//
//   S(x, y) = the dot product summed in index order with one fused multiply-add per
//             element: acc = fma(x_i, y_i, acc) for i = 0 .. dim - 1, from acc = +0.0.
//
// A fused multiply-add rounds once, the same on every processor, and the order is ours,
// so S has the same bits whatever the instruction set, the BLAS build or the compiler.
// Half squared norms are 0.5 * S(x, x), which makes a row's distance to itself or to an
// exact copy (0.5 s - s) + 0.5 s = +0.0 exactly.
//
// One chain is bound by the latency of the fused multiply-add; the forms below keep eight
// chains in flight (one per pair of rows), which is what lets many products run at the
// processor's rate. Faster products in other orders (BLAS, integer codes) may screen or
// bound, but only S is kept.

#include <cmath>
#include <cstddef>
#include <vector>

#include "simd/isa.hpp"

namespace sorvela {

// S(x[c], y[c]) for Chains pairs of rows at once, each its own chain.
template <int Chains>
[[gnu::always_inline]] inline void fixed_dot_chains(const float* const* x, const float* const* y, std::size_t dim,
                                                    float* out) {
    float acc[Chains] = {};
    for (std::size_t i = 0; i < dim; ++i) {
        for (int c = 0; c < Chains; ++c) acc[c] = std::fma(x[c][i], y[c][i], acc[c]);
    }
    for (int c = 0; c < Chains; ++c) out[c] = acc[c];
}

// Every operation runs the widest version at or below `level` (isa.hpp); every version
// gives the same bits.

// S(x, y) over dim floats, one chain.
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
