/*
 * Scores each embedding by how close its nearest neighbours lie, relative to the mean neighbour
 * distance over the whole set. Construction checks the row count, then each call runs one
 * neighbour search and turns the distances into averages of exponentials.
 */
#include "typicality.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "knn.hpp"
#include "panic.hpp"
#include "parallel.hpp"

namespace sorvela {

namespace {

DistanceCalculator at_least_two(EmbeddingRows rows) {
    // Checked before the calculator is built; it also keeps n - 1, and so k, at least 1 for the
    // divisions below.
    if (rows.size() < 2) panic("At least 2 embeddings are required");
    return DistanceCalculator(std::move(rows));
}

}  // namespace

Typicality::Typicality(EmbeddingRows rows) : calculator_(at_least_two(std::move(rows))) {}

std::vector<float> Typicality::calculate_typicality(std::uint64_t num_nearest_neighbors) const {
    if (num_nearest_neighbors == 0) {
        panic("assertion `K != 0` failed: num_nearest_neighbors (K) has to be positive (left: " +
              std::to_string(num_nearest_neighbors) + ", right: " + std::to_string(0) + ")");
    }
    const std::size_t n = size();
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(num_nearest_neighbors, n - 1));

    // neighbours: n x k half squared distances, then the neighbour distances in place.
    std::vector<float> neighbours(n * k);
    const float* x = calculator_.embeddings().values.data();
    const float* h = calculator_.half_squared_norms().data();
    const KnnInput in{x, h, n, x, h, n, calculator_.dim()};
    k_nearest(in, k, SameIndex::largest_finite, neighbours.data(), nullptr);
    for (float& v : neighbours) v = std::sqrt(v);

    // Taken before the loop below overwrites the distances.
    const float mean = sum_floats(neighbours.data(), neighbours.size()) / static_cast<float>(n * k);
    std::vector<float> scores(n);
    parallel::for_chunks(n, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            float* row = neighbours.data() + i * k;
            for (std::size_t j = 0; j < k; ++j) {
                // A zero mean means every distance is zero, so each term is exp(0) = 1 instead of
                // NaN from 0 / 0.
                const float v = mean != 0.0f ? row[j] / mean : row[j];
                row[j] = std::exp(-1.0f * v);
            }
            // With mean 2, distances 1 and 3 give (0.607 + 0.223) / 2 = 0.415.
            scores[i] = sum_floats(row, k) / static_cast<float>(k);
        }
    });
    return scores;
}

}  // namespace sorvela
