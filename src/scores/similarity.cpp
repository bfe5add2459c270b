#include "scores/similarity.hpp"

#include <cmath>

#include "distance/blas.hpp"
#include "distance/distance_calculator.hpp"
#include "distance/float_sum.hpp"
#include "distance/knn.hpp"
#include "distance/nearest.hpp"
#include "distance/parallel.hpp"

namespace sorvela {

std::vector<float> similarity_scores(const float* keys, std::size_t n, Matrix query_embeddings) {
    const DistanceCalculator queries(std::move(query_embeddings));
    const std::size_t dim = queries.dim();

    std::vector<float> key_half_norms(n);
    parallel::for_each_index(n, 1024, [&](std::size_t key) {
        const float* y = keys + key * dim;
        key_half_norms[key] = 0.5f * blas::dot(y, y, dim);
    });

    std::vector<float> nearest(n);  // half squared distance to the nearest query, then e
    const KnnInput in{keys, key_half_norms.data(), n, queries.embeddings().values.data(),
                      queries.half_squared_norms().data(), queries.size(), dim};
    nearest_distances(in, nearest.data());
    for (float& e : nearest) e = std::sqrt(e + e);

    const float mean = sum_floats(nearest.data(), n) / static_cast<float>(n);
    std::vector<float> scores(n);
    for (std::size_t key = 0; key < n; ++key) {
        scores[key] = mean == 0.0f ? std::exp(-nearest[key]) : std::exp(-nearest[key] / mean);
    }
    return scores;
}

}  // namespace sorvela
