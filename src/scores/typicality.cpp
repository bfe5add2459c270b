#include "scores/typicality.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "distance/float_sum.hpp"
#include "distance/knn.hpp"
#include "distance/parallel.hpp"

namespace sorvela {

namespace {

// Up to this many neighbours per embedding are kept whole (n x k); more are found again
// when needed, so memory does not grow with k.
constexpr std::size_t kMostHeldNeighbours = 64;

// Distances per block of whole rows in the passes over all of them (16 MiB).
constexpr std::size_t kWholeRowsBlock = std::size_t{1} << 22;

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

// Few neighbours: the k nearest of every embedding, kept n x k.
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

// Many neighbours (up to every other embedding): an n x k neighbour matrix would grow
// with k to n x n, so the neighbours are found again in each of two passes over the
// distances instead (the sum of their roots, then the scores), with O(n) memory besides
// one block of whole rows per thread. A row's k nearest are the values below its k-th
// smallest one, t, and as many values equal to t as it takes: pass 1 finds t by selection
// and keeps t and that count, pass 2 takes the same values by comparison. Both passes
// see the same blocks, so the same distances to the bit.
std::vector<float> threshold_scores(const DistanceCalculator& calculator, std::size_t k) {
    const std::size_t n = calculator.size();
    const KnnInput in = self_search(calculator);
    KnnBlocking whole_rows;
    whole_rows.query_rows = std::clamp<std::size_t>(kWholeRowsBlock / n, 1, whole_rows.query_rows);
    whole_rows.base_rows = n;

    // Row i of a block of whole rows, its own distance counted as FLT_MAX.
    auto own_at_max = [n](const DistanceBlock& block, std::size_t i, std::vector<float>& row) {
        const float* d = block.d + (i - block.q0) * n;
        row.assign(d, d + n);
        row[i] = FLT_MAX;
    };

    std::vector<float> kth(n);               // t of every row
    std::vector<std::size_t> at_kth(n);      // how many of its k nearest equal t
    std::vector<float> root_sums(n);
    for_each_distance_block(in, [&](const DistanceBlock& block) {
        std::vector<float> row;
        for (std::size_t i = block.q0; i < block.q1; ++i) {
            own_at_max(block, i, row);
            std::nth_element(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(k - 1), row.end());
            kth[i] = row[k - 1];
            at_kth[i] = static_cast<std::size_t>(
                std::count(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(k), kth[i]));
            for (std::size_t j = 0; j < k; ++j) row[j] = std::sqrt(row[j]);
            root_sums[i] = sum_floats(row.data(), k);
        }
    }, whole_rows);
    const float mean = sum_floats(root_sums.data(), n) / static_cast<float>(n * k);

    std::vector<float> scores(n);
    for_each_distance_block(in, [&](const DistanceBlock& block) {
        std::vector<float> row;
        for (std::size_t i = block.q0; i < block.q1; ++i) {
            own_at_max(block, i, row);
            std::size_t taken = 0;  // the closeness values go over the distances already read
            std::size_t ties_left = at_kth[i];
            for (const float v : row) {
                const bool nearer = v < kth[i];
                if (!nearer && !(v == kth[i] && ties_left > 0)) continue;
                if (!nearer) --ties_left;
                row[taken++] = closeness(std::sqrt(v), mean);
            }
            scores[i] = sum_floats(row.data(), taken) / static_cast<float>(k);
        }
    }, whole_rows);
    return scores;
}

}  // namespace

Typicality::Typicality(Matrix embeddings) : calculator_(std::move(embeddings)) {}

std::vector<float> Typicality::calculate_typicality(std::uint64_t num_nearest_neighbors) const {
    const std::size_t n = size();
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(num_nearest_neighbors, n - 1));
    return k > kMostHeldNeighbours ? threshold_scores(calculator_, k) : nearest_scores(calculator_, k);
}

}  // namespace sorvela
