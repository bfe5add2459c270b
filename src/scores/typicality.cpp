#include "scores/typicality.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "distance/float_sum.hpp"
#include "distance/knn.hpp"
#include "distance/parallel.hpp"
#include "distance/screened_knn.hpp"

namespace sorvela {

namespace {

// Up to this many neighbours per embedding are kept whole (n x k); more are found again
// when needed, so memory does not grow with k.
constexpr std::size_t kMostHeldNeighbours = 256;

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
    if (!screened_nearest_distances(calculator, k, neighbours.data())) {
        k_nearest(self_search(calculator), k, SameIndex::largest_finite, neighbours.data(), nullptr);
    }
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

// The k-th smallest value of a row and how many of the row's k smallest equal it.
struct KthValue {
    float value;
    std::size_t ties;
};

// Selection by counting: distances are non-negative (+0.0 up to +inf), so the bits of a
// value order it like the value. The top bits of every value are counted, which narrows
// the k-th down to the values of one bucket, and only those are rearranged.
KthValue kth_smallest(const std::vector<float>& row, std::size_t k, std::vector<std::uint32_t>& counts,
                      std::vector<float>& bucket) {
    constexpr unsigned kShift = 20;  // 4096 buckets of the 12 top bits
    auto bucket_of = [](float v) { return std::bit_cast<std::uint32_t>(v) >> kShift; };
    counts.assign(std::size_t{1} << (32 - kShift), 0);
    for (const float v : row) ++counts[bucket_of(v)];
    std::size_t below = 0;
    std::uint32_t b = 0;
    while (below + counts[b] < k) below += counts[b++];
    bucket.clear();
    for (const float v : row) {
        if (bucket_of(v) == b) bucket.push_back(v);
    }
    const auto at = bucket.begin() + static_cast<std::ptrdiff_t>(k - below - 1);
    std::nth_element(bucket.begin(), at, bucket.end());
    const float t = *at;
    below += static_cast<std::size_t>(std::count_if(bucket.begin(), bucket.end(), [t](float v) { return v < t; }));
    return {t, k - below};
}

// Writes f(v) for the k smallest values of row to its front, in index order: every value
// below the k-th and the first ones equal to it (over values already read).
template <class F>
void take_smallest(std::vector<float>& row, const KthValue& kth, F&& f) {
    std::size_t taken = 0;
    std::size_t ties = kth.ties;
    for (std::size_t j = 0; j < row.size(); ++j) {
        const float v = row[j];
        if (v < kth.value) {
            row[taken++] = f(v);
        } else if (v == kth.value && ties > 0) {
            --ties;
            row[taken++] = f(v);
        }
    }
}

// Many neighbours (up to every other embedding): an n x k neighbour matrix would grow
// with k to n x n, so the neighbours are found again in each of two passes over the
// distances instead (the sum of their roots, then the scores), with O(n) memory besides
// one block of whole rows per thread. Pass 1 finds every row's k-th smallest value by
// selection; both passes then take the values below it and as many equal to it as it
// takes. Both see the same blocks, so the same distances to the bit.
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

    std::vector<KthValue> kth(n);
    std::vector<float> root_sums(n);
    for_each_distance_block(in, [&](const DistanceBlock& block) {
        std::vector<float> row;
        std::vector<std::uint32_t> counts;
        std::vector<float> bucket;
        for (std::size_t i = block.q0; i < block.q1; ++i) {
            own_at_max(block, i, row);
            kth[i] = kth_smallest(row, k, counts, bucket);
            take_smallest(row, kth[i], [](float v) { return std::sqrt(v); });
            root_sums[i] = sum_floats(row.data(), k);
        }
    }, whole_rows);
    const float mean = sum_floats(root_sums.data(), n) / static_cast<float>(n * k);

    std::vector<float> scores(n);
    for_each_distance_block(in, [&](const DistanceBlock& block) {
        std::vector<float> row;
        for (std::size_t i = block.q0; i < block.q1; ++i) {
            own_at_max(block, i, row);
            take_smallest(row, kth[i], [mean](float v) { return closeness(std::sqrt(v), mean); });
            scores[i] = sum_floats(row.data(), k) / static_cast<float>(k);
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
