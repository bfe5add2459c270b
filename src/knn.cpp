/*
 * Brute-force search: one matrix-vector product per query gives its dot products with the whole
 * base, which become distances and are partially sorted. Queries are split into chunks that write
 * disjoint output rows.
 */
#include "knn.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "blas.hpp"
#include "distance_calculator.hpp"
#include "panic.hpp"
#include "parallel.hpp"

namespace sorvela {

void k_nearest(const KnnInput& in, std::size_t k, bool skip_same_index, float* out_distances,
               std::uint32_t* out_indices) {
    // The nb > 0 test keeps the unsigned subtraction from wrapping on an empty base. A k above
    // this count would send partial_sort past the end of cand.
    const std::size_t available = in.nb - ((skip_same_index && in.nb > 0) ? 1 : 0);
    if (k > available) {
        panic("k_nearest: k (" + std::to_string(k) + ") exceeds the " + std::to_string(available) +
              " candidates");
    }
    if (k == 0 || in.nq == 0) return;
    parallel::for_chunks(in.nq, 16, [&](std::size_t begin, std::size_t end) {
        std::vector<float> dots(in.nb);
        std::vector<std::pair<float, std::uint32_t>> cand;
        cand.reserve(in.nb);
        for (std::size_t q = begin; q < end; ++q) {
            blas::gemv(in.base, in.nb, in.dim, in.queries + q * in.dim, dots.data());
            cand.clear();
            const float hq = in.query_half_norms[q];
            for (std::size_t b = 0; b < in.nb; ++b) {
                if (skip_same_index && b == q) continue;
                cand.emplace_back(clamp_distance((in.base_half_norms[b] - dots[b]) + hq),
                                  static_cast<std::uint32_t>(b));
            }
            // Pairs compare by distance, then index, so (0.2, 7) precedes (0.2, 9); only the first
            // k end up sorted.
            std::partial_sort(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k), cand.end());
            for (std::size_t j = 0; j < k; ++j) {
                out_distances[q * k + j] = cand[j].first;
                if (out_indices) out_indices[q * k + j] = cand[j].second;
            }
        }
    });
}

}  // namespace sorvela
