#include "distance/distance_calculator.hpp"

#include <string>

#include "distance/blas.hpp"
#include "distance/panic.hpp"
#include "distance/parallel.hpp"

namespace sorvela {

DistanceCalculator::DistanceCalculator(Matrix embeddings)
    : embeddings_(std::move(embeddings)), half_squared_norms_(embeddings_.rows) {
    const std::size_t dim = embeddings_.cols;
    parallel::for_each_index(embeddings_.rows, kRowsPerChunk, [&](std::size_t i) {
        const float* x = embeddings_.row(i);
        half_squared_norms_[i] = 0.5f * dot_rows(i, x, dim);
    });
}

std::vector<float> DistanceCalculator::distances_from_row(std::uint64_t a) const {
    const std::size_t n = size();
    check_row(a);
    std::vector<float> v(n);
    blas::gemv(embeddings_.values.data(), n, dim(), embeddings_.row(a), v.data());
    const float ha = half_squared_norms_[a];
    for (std::size_t i = 0; i < n; ++i) v[i] = clamp_distance((half_squared_norms_[i] - v[i]) + ha);
    return v;
}

void DistanceCalculator::check_row(std::uint64_t a) const { check_bounds(a, size()); }

// The half squared norms and the row-to-row queries share this routine, which makes a
// row's distance to itself exactly (0.5 s - s) + 0.5 s = +0.0.
float DistanceCalculator::dot_rows(std::size_t i, const float* x, std::size_t d) const {
    return blas::dot(embeddings_.row(i), x, d);
}

std::vector<float> DistanceCalculator::distances_from_row_parallel(std::uint64_t a) const {
    check_row(a);
    std::vector<float> out(size());
    visit_distances_from_row_parallel(a, [&](std::size_t i, float d) { out[i] = d; });
    return out;
}

std::vector<float> DistanceCalculator::distances_from_vector(std::span<const float> y) const {
    const std::size_t n = size();
    if (y.size() != dim()) {
        panic("inputs " + std::to_string(n) + " x " + std::to_string(dim()) + " and " +
              std::to_string(y.size()) + " are not compatible for matrix multiplication");
    }
    std::vector<float> w(n);
    blas::gemv(embeddings_.values.data(), n, dim(), y.data(), w.data());
    const float s = 0.5f * blas::dot(y.data(), y.data(), y.size());
    for (std::size_t j = 0; j < n; ++j) w[j] = clamp_distance((half_squared_norms_[j] - w[j]) + s);
    return w;
}

}  // namespace sorvela
