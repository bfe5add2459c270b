/*
 * Finds a row's k nearest other rows by Euclidean distance, either for every row through a blocked
 * search or for one row by a full scan. Both routes get their final squared distances from
 * squared_distances and order (squared distance, index) pairs, so equal distances go by ascending
 * index. The square root comes last, on the kept entries.
 */
#include "pacmap/neighbors.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "search/knn.hpp"
#include "pacmap/kernels.hpp"
#include "runtime/parallel.hpp"
#include "simd/fixed_dot.hpp"

namespace sorvela::pacmap {

Candidates exact_candidates(const float* y, std::size_t n, std::size_t d, std::size_t k) {
    const std::vector<float> half_norms = half_squared_norms(y, n, d);
    Candidates out;
    out.k = k;
    out.index.resize(n * k);
    out.distance.resize(n * k);
    // The rows serve as both queries and searched set, hence the same pointers twice.
    const KnnInput input{y, half_norms.data(), n, y, half_norms.data(), n, d};
    k_nearest_sets(input, k, SameIndex::skip, out.index.data());
    // The search ranks by norms minus products, which loses the small distances to
    // cancellation; the scaled distances divide by the small ones. So the rows it finds
    // are ranked by their distances computed from the differences.
    parallel::for_chunks(n, 64, [&](std::size_t begin, std::size_t end) {
        // Scratch per chunk; threads share only out, where each row writes its own k entries.
        std::vector<std::pair<float, std::uint32_t>> row(k);
        std::vector<const float*> rows(k);
        std::vector<float> squared(k);
        for (std::size_t i = begin; i < end; ++i) {
            std::uint32_t* idx = out.index.data() + i * k;
            float* dist = out.distance.data() + i * k;
            for (std::size_t t = 0; t < k; ++t) rows[t] = y + std::size_t{idx[t]} * d;
            squared_distances(y + i * d, rows.data(), k, d, squared.data());
            // Indices are copied next to their distances because the sorted order overwrites idx
            // in place.
            for (std::size_t t = 0; t < k; ++t) row[t] = {squared[t], idx[t]};
            std::sort(row.begin(), row.end());
            for (std::size_t t = 0; t < k; ++t) {
                idx[t] = row[t].second;
                dist[t] = std::sqrt(row[t].first);
            }
        }
    });
    return out;
}

void brute_force_row(const float* y, std::size_t n, std::size_t d, std::size_t i, std::size_t k,
                     std::uint32_t* out_index, float* out_distance) {
    std::vector<std::pair<float, std::uint32_t>> all;
    // Needs n of at least 1, or n - 1 wraps around.
    all.reserve(n - 1);
    constexpr std::size_t kRowsPerPass = 64;
    const float* rows[kRowsPerPass];
    float squared[kRowsPerPass];
    // For n = 150 the passes cover 64, 64 and 22 rows, so the stack arrays suffice for any n.
    for (std::size_t begin = 0; begin < n; begin += kRowsPerPass) {
        const std::size_t end = std::min(n, begin + kRowsPerPass);
        for (std::size_t j = begin; j < end; ++j) rows[j - begin] = y + j * d;
        squared_distances(y + i * d, rows, end - begin, d, squared);
        for (std::size_t j = begin; j < end; ++j) {
            // Excluded by index, not by zero distance, so duplicates of row i remain candidates.
            if (j != i) all.emplace_back(squared[j - begin], static_cast<std::uint32_t>(j));
        }
    }
    // Needs k <= n - 1, the size of all; only the first k entries end up ordered.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    for (std::size_t t = 0; t < k; ++t) {
        out_index[t] = all[t].second;
        out_distance[t] = std::sqrt(all[t].first);
    }
}

}  // namespace sorvela::pacmap
