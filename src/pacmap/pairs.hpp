#pragma once
// The three kinds of pairs, sampled once per layout. Pair lists are per owner: row i's
// partners of one kind are entries [i * count, (i + 1) * count) of that kind's array.
// A pair is directed; a mutual neighbour pair appears once for each of its rows.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pacmap/neighbors.hpp"
#include "pacmap/pacmap.hpp"

namespace sorvela::pacmap {

struct Pairs {
    PairCounts counts;
    std::vector<std::uint32_t> neighbors;  // n x counts.neighbors
    std::vector<std::uint32_t> mid_near;   // n x counts.mid_near
    std::vector<std::uint32_t> far;        // n x counts.far
};

// sigma_i: the mean distance from i to its 4th, 5th and 6th candidates (fewer when a
// row has fewer candidates), at least 1e-10. Returns n values.
std::vector<float> neighbor_scales(const Candidates& candidates, std::size_t n);

// For every row, the `count` candidates j with the smallest d_ij^2 / (sigma_i sigma_j),
// ties to the smaller index. count <= candidates.k.
std::vector<std::uint32_t> neighbor_pairs(const Candidates& candidates, std::size_t n,
                                          std::size_t count);

// y: n x d (the normalised rows). For every row, `count` times: 6 distinct random rows
// other than itself and its earlier mid-near partners; the second closest of the 6 is
// the partner. count <= n - 6.
std::vector<std::uint32_t> mid_near_pairs(const float* y, std::size_t n, std::size_t d,
                                          std::size_t count, std::uint64_t seed);

// For every row, `count` distinct random rows other than itself and its neighbour
// partners (neighbors: n x n_neighbors). count <= n - 1 - n_neighbors.
std::vector<std::uint32_t> far_pairs(std::size_t n, const std::vector<std::uint32_t>& neighbors,
                                     std::size_t n_neighbors, std::size_t count, std::uint64_t seed);

}  // namespace sorvela::pacmap
