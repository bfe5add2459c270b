#include "scores/similarity.hpp"

#include <cmath>

#include "distance/blas.hpp"
#include "distance/distance_calculator.hpp"
#include "distance/knn.hpp"
#include "distance/panic.hpp"
#include "distance/parallel.hpp"

namespace sorvela {

namespace {

EmbeddingRows not_empty(EmbeddingRows keys) {
    if (keys.empty()) panic("Empty list of key_embeddings is not supported");
    return keys;
}

}  // namespace

Similarity::Similarity(EmbeddingRows key_embeddings) : keys_(not_empty(std::move(key_embeddings))) {}

std::vector<float> Similarity::calculate_similarity(EmbeddingRows query_embeddings) const {
    if (query_embeddings.empty()) panic("Empty list of query_embeddings is not supported");
    const DistanceCalculator queries(std::move(query_embeddings));
    const std::size_t dim = queries.dim();
    const std::size_t n = keys_.size();
    for (std::size_t key = 0; key < n; ++key) {
        // A single-key query reports the shape error in its own words.
        if (keys_.row_size(key) != dim) (void)queries.distances_from_vector(keys_[key]);
    }

    // Every key has dim values, so the keys' buffer is an n x dim matrix as it stands.
    const float* keys = keys_.values.data();
    std::vector<float> key_half_norms(n);
    parallel::for_each_index(n, 1024, [&](std::size_t key) {
        const float* y = keys + key * dim;
        key_half_norms[key] = 0.5f * blas::dot(y, y, dim);
    });

    std::vector<float> nearest(n);  // half squared distance to the nearest query, then e
    const KnnInput in{keys, key_half_norms.data(), n, queries.embeddings().values.data(),
                      queries.half_squared_norms().data(), queries.size(), dim};
    k_nearest(in, 1, SameIndex::candidate, nearest.data(), nullptr);
    for (float& e : nearest) e = std::sqrt(e + e);

    const float mean = sum_floats(nearest.data(), n) / static_cast<float>(n);
    std::vector<float> scores(n);
    for (std::size_t key = 0; key < n; ++key) {
        scores[key] = mean == 0.0f ? std::exp(-nearest[key]) : std::exp(-nearest[key] / mean);
    }
    return scores;
}

}  // namespace sorvela
