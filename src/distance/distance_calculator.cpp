/*
 * Half squared distances come from a dot product and norms computed once at construction. The row
 * overloads pass the stored row and its norm to the row_distances_to pair, which collects row
 * pointers in batches, lets fixed_dots_from write raw products into the caller's buffer and turns
 * them into distances in place. The parallel query checks its index and then runs the range form
 * on the pool.
 */
#include "distance/distance_calculator.hpp"

#include <algorithm>

#include "runtime/panic.hpp"
#include "simd/fixed_dot.hpp"

namespace sorvela {

// The norms are read from embeddings_, not from the moved argument, so embeddings_ must stay
// declared before half_squared_norms_.
DistanceCalculator::DistanceCalculator(Matrix embeddings)
    : embeddings_(std::move(embeddings)),
      half_squared_norms_(sorvela::half_squared_norms(embeddings_.values.data(), embeddings_.rows, embeddings_.cols)) {}

void DistanceCalculator::check_row(std::uint64_t a) const { check_bounds(a, size()); }

float DistanceCalculator::row_distance(std::size_t i, std::size_t a) const {
    const float s = fixed_dot(embeddings_.row(i), embeddings_.row(a), dim());
    // Subtracting first makes a row's distance to itself cancel: with S = 5 and h = 2.5, (2.5 - 5)
    // + 2.5 = 0.
    return clamp_distance((half_squared_norms_[i] - s) + half_squared_norms_[a]);
}

void DistanceCalculator::row_distances(std::size_t a, const std::uint32_t* rows, std::size_t count, float* out,
                                       isa::Level level) const {
    row_distances_to(embeddings_.row(a), half_squared_norms_[a], rows, count, out, level);
}

void DistanceCalculator::row_distances_to(const float* x, float hx, const std::uint32_t* rows, std::size_t count,
                                          float* out, isa::Level level) const {
    constexpr std::size_t kBatch = 256;
    const float* pointers[kBatch];
    for (std::size_t t0 = 0; t0 < count; t0 += kBatch) {
        // The last batch may be short: a count of 600 runs as 256, 256 and 88.
        const std::size_t m = std::min(kBatch, count - t0);
        for (std::size_t t = 0; t < m; ++t) pointers[t] = embeddings_.row(rows[t0 + t]);
        fixed_dots_from(x, pointers, m, dim(), out + t0, level);
        for (std::size_t t = 0; t < m; ++t) {
            out[t0 + t] = clamp_distance((half_squared_norms_[rows[t0 + t]] - out[t0 + t]) + hx);
        }
    }
}

void DistanceCalculator::row_distances(std::size_t a, std::size_t begin, std::size_t end, float* out,
                                       isa::Level level) const {
    row_distances_to(embeddings_.row(a), half_squared_norms_[a], begin, end, out, level);
}

void DistanceCalculator::row_distances_to(const float* x, float hx, std::size_t begin, std::size_t end, float* out,
                                          isa::Level level) const {
    constexpr std::size_t kBatch = 256;
    const float* pointers[kBatch];
    for (std::size_t b0 = begin; b0 < end; b0 += kBatch) {
        const std::size_t m = std::min(kBatch, end - b0);
        for (std::size_t t = 0; t < m; ++t) pointers[t] = embeddings_.row(b0 + t);
        // Output is indexed from begin, not from row 0.
        float* o = out + (b0 - begin);
        fixed_dots_from(x, pointers, m, dim(), o, level);
        for (std::size_t t = 0; t < m; ++t) o[t] = clamp_distance((half_squared_norms_[b0 + t] - o[t]) + hx);
    }
}

std::vector<float> DistanceCalculator::distances_from_row_parallel(std::uint64_t a) const {
    check_row(a);
    std::vector<float> out(size());
    // Each i is visited once and owns its element, so the threads need no lock.
    visit_distances_from_row_parallel(a, [&](std::size_t i, float d) { out[i] = d; });
    return out;
}

}  // namespace sorvela
