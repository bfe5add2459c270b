/*
 * Turns each key's distance to its nearest query into a score by exponential decay. The distance
 * depends on one key alone, but the score is scaled by the mean over all keys, so it changes with
 * the key set.
 */
#include "scores/similarity.hpp"

#include <cmath>

#include "distance/distance_calculator.hpp"
#include "simd/float_sum.hpp"
#include "search/knn.hpp"
#include "screens/nearest.hpp"
#include "simd/fixed_dot.hpp"
#include "simd/fixed_math.hpp"

namespace sorvela {

std::vector<float> nearest_query_distances(const float* keys, std::size_t n, Matrix query_embeddings) {
    const DistanceCalculator queries(std::move(query_embeddings));
    const std::size_t dim = queries.dim();

    const std::vector<float> key_half_norms = half_squared_norms(keys, n, dim);

    std::vector<float> nearest(n);  // half squared distance to the nearest query, then e
    const KnnInput in{keys, key_half_norms.data(), n, queries.embeddings().values.data(),
                      queries.half_squared_norms().data(), queries.size(), dim};
    nearest_distances(in, nearest.data());
    // The search leaves half squared distances d, so e = sqrt(2d): d = 8 gives e = 4.
    for (float& e : nearest) e = std::sqrt(e + e);
    return nearest;
}

std::vector<float> similarity_scores(const float* keys, std::size_t n, Matrix query_embeddings) {
    std::vector<float> nearest = nearest_query_distances(keys, n, std::move(query_embeddings));
    const float mean = sum_floats(nearest.data(), n) / static_cast<float>(n);
    std::vector<float> scores(n);
    for (std::size_t key = 0; key < n; ++key) {
        // When every distance is 0, dividing by the mean would be 0 / 0, a NaN; the undivided form
        // takes exp of 0 instead.
        scores[key] = mean == 0.0f ? fixed::exp(-nearest[key]) : fixed::exp(-nearest[key] / mean);
    }
    return scores;
}

}  // namespace sorvela
