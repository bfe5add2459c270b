#include "scores/typicality.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "distance/float_sum.hpp"
#include "distance/knn.hpp"
#include "distance/parallel.hpp"

namespace sorvela {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

KnnInput self_search(const DistanceCalculator& calculator) {
    const float* x = calculator.embeddings().values.data();
    const float* h = calculator.half_squared_norms().data();
    return KnnInput{x, h, calculator.size(), x, h, calculator.size(), calculator.dim()};
}

// exp(-(delta / mean)), or exp(-delta) when the mean is 0.
inline float closeness(float delta, float mean) {
    const float v = mean != 0.0f ? delta / mean : delta;
    return std::exp(-1.0f * v);
}

// k < n - 1: the k nearest of every embedding, kept n x k.
std::vector<float> nearest_scores(const DistanceCalculator& calculator, std::size_t k) {
    const std::size_t n = calculator.size();
    std::vector<float> neighbours(n * k);  // n x k half squared distances, then their roots
    k_nearest(self_search(calculator), k, SameIndex::largest_finite, neighbours.data(), nullptr);
    for (float& v : neighbours) v = std::sqrt(v);

    const float mean = sum_floats(neighbours.data(), neighbours.size()) / static_cast<float>(n * k);
    std::vector<float> scores(n);
    parallel::for_chunks(n, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            float* row = neighbours.data() + i * k;
            for (std::size_t j = 0; j < k; ++j) row[j] = closeness(row[j], mean);
            scores[i] = sum_floats(row, k) / static_cast<float>(k);
        }
    });
    return scores;
}

// Row i of a block: the sum of f(d) over its distances d to the other embeddings that
// lie at a finite distance; the ones at +inf are counted in infinite.
template <class F>
float sum_over_finite_others(const DistanceBlock& block, std::size_t i, std::size_t& infinite, F&& f) {
    const std::size_t cols = block.b1 - block.b0;
    const float* row = block.d + (i - block.q0) * cols;
    float sum = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) {
        if (block.b0 + c == i) continue;
        if (row[c] == kInfinity) {
            ++infinite;
        } else {
            sum += f(row[c]);
        }
    }
    return sum;
}

// k = n - 1: every other embedding is a neighbour. The n - 1 smallest of a row's distances
// and its own FLT_MAX are all of them but the largest: the FLT_MAX, unless a distance
// overflowed to +inf, which then makes way for it. Two passes over the distances (the
// sum of their roots, then the scores) keep the memory at O(n) rather than n x n.
std::vector<float> all_neighbour_scores(const DistanceCalculator& calculator) {
    const std::size_t n = calculator.size();
    const std::size_t k = n - 1;
    const KnnInput in = self_search(calculator);
    const float root_of_max = std::sqrt(FLT_MAX);

    std::vector<float> sums(n, 0.0f);
    std::vector<std::size_t> infinite(n, 0);
    for_each_distance_block(in, [&](const DistanceBlock& block) {
        for (std::size_t i = block.q0; i < block.q1; ++i) {
            sums[i] += sum_over_finite_others(block, i, infinite[i], [](float d) { return std::sqrt(d); });
        }
    });
    for (std::size_t i = 0; i < n; ++i) {
        if (infinite[i] >= 1) sums[i] += root_of_max;
        if (infinite[i] >= 2) sums[i] += kInfinity;
    }
    const float mean = sum_floats(sums.data(), n) / static_cast<float>(n * k);

    std::vector<float> scores(n, 0.0f);
    for_each_distance_block(in, [&](const DistanceBlock& block) {
        std::size_t counted_before = 0;
        for (std::size_t i = block.q0; i < block.q1; ++i) {
            scores[i] += sum_over_finite_others(block, i, counted_before,
                                                [&](float d) { return closeness(std::sqrt(d), mean); });
        }
    });
    for (std::size_t i = 0; i < n; ++i) {
        if (infinite[i] >= 1) scores[i] += closeness(root_of_max, mean);
        if (infinite[i] >= 2) scores[i] += closeness(kInfinity, mean);  // 0, or NaN for an infinite mean
        scores[i] /= static_cast<float>(k);
    }
    return scores;
}

}  // namespace

Typicality::Typicality(Matrix embeddings) : calculator_(std::move(embeddings)) {}

std::vector<float> Typicality::calculate_typicality(std::uint64_t num_nearest_neighbors) const {
    const std::size_t n = size();
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(num_nearest_neighbors, n - 1));
    return k == n - 1 ? all_neighbour_scores(calculator_) : nearest_scores(calculator_, k);
}

}  // namespace sorvela
