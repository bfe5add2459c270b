#pragma once
// Typicality scores: for every embedding of a set, how close its K nearest other
// embeddings are, relative to how close neighbours are on average over the whole set.
//
//   delta_ij = sqrt(d(x_i, x_j))      (d: the half squared distance, no factor 2)
//   m        = mean of delta over every embedding's k nearest neighbours
//   score_i  = mean over those j of exp(-(delta_ij / m))   (no division when m == 0)
//
// with k = min(K, n - 1). An embedding's own row counts as a neighbour at distance
// FLT_MAX, which only matters when fewer than k others are at a finite distance.

#include <cstdint>
#include <vector>

#include "distance/distance_calculator.hpp"
#include "runtime/rows.hpp"

namespace sorvela {

// score_i of every row of deltas (n x k: each row's delta values in the order its sum takes
// them, ascending for up to 256 neighbours, by neighbour index beyond) for the mean m; the
// values are overwritten with their exp terms. Rows held in pieces (a set's rows spread
// over machines) get the scores one set would give them.
std::vector<float> closeness_means(float* deltas, std::size_t n, std::size_t k, float mean);

class Typicality {
public:
    // embeddings: n x dim with n >= 2.
    explicit Typicality(Matrix embeddings);

    std::size_t size() const { return calculator_.size(); }

    // One score per embedding, in embedding order; num_nearest_neighbors >= 1.
    std::vector<float> calculate_typicality(std::uint64_t num_nearest_neighbors) const;

private:
    DistanceCalculator calculator_;
};

}  // namespace sorvela
