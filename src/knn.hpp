#pragma once
// Exact k-nearest-neighbour search under the half squared distance of
// distance_calculator.hpp:
//
//   d(q, b) = clamp((h_b - b . q) + h_q)
//
// queries: nq x dim and base: nb x dim, row-major, with their half squared norms
// (h = 0.5 * x . x). For every query row the k base rows with the smallest distance are
// written to row q of out_distances (nq x k) and, when out_indices is not null, of
// out_indices (nq x k), in ascending (distance, index) order, so the result does not
// depend on how the work is split. With skip_same_index, base row i is never a neighbour
// of query row i (self-search of one set). k must not exceed the candidates available.

#include <cstddef>
#include <cstdint>

namespace sorvela {

struct KnnInput {
    const float* queries;           // nq x dim
    const float* query_half_norms;  // nq
    std::size_t nq;
    const float* base;              // nb x dim
    const float* base_half_norms;   // nb
    std::size_t nb;
    std::size_t dim;
};

void k_nearest(const KnnInput& in, std::size_t k, bool skip_same_index, float* out_distances,
               std::uint32_t* out_indices);

}  // namespace sorvela
