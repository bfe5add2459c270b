#pragma once
// Nearest-neighbour candidates of every row within one set: exact (blocked products) or
// from an HNSW index. Row i's candidates never include i itself, also when other rows
// are duplicates of it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pacmap/pacmap.hpp"

namespace sorvela::pacmap {

struct Candidates {
    std::size_t k = 0;                 // candidates per row
    std::vector<std::uint32_t> index;  // n x k, by ascending distance
    std::vector<float> distance;       // n x k, Euclidean
};

// y: n x d; 1 <= k <= n - 1.
Candidates exact_candidates(const float* y, std::size_t n, std::size_t d, std::size_t k);

// y: n x d; 1 <= k <= n - 1. The index (links and 8-bit codes of the rows, never a
// copy of y) is built and searched on the pool; the result is the same with any number
// of threads. Throws Error "failed to reserve space for vectors: ..." or "failed to
// construct index: ..." when the index cannot be made.
Candidates approximate_candidates(const float* y, std::size_t n, std::size_t d, std::size_t k,
                                  const HnswSettings& settings);

// Row i's k nearest other rows by brute force, ascending (distance, index), written to
// out_index / out_distance (k each). For rows that an approximate search left short.
void brute_force_row(const float* y, std::size_t n, std::size_t d, std::size_t i, std::size_t k,
                     std::uint32_t* out_index, float* out_distance);

}  // namespace sorvela::pacmap
