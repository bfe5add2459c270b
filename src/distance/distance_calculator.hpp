#pragma once
// The one distance measure of the system, the half squared Euclidean distance
//
//   d(x, y) = clamp((h_x - x . y) + h_y),   h_x = 0.5 * (x . x),
//
// evaluated in exactly this order in 32-bit floats, where clamp turns negative
// residues, -0.0 and NaN into +0.0. DistanceCalculator holds a fixed set of rows with
// their half squared norms and answers distance queries; it is immutable after
// construction, so any number of threads may query one at the same time.

#include <cstdint>
#include <span>
#include <vector>

#include "distance/parallel.hpp"
#include "distance/rows.hpp"

namespace sorvela {

inline float clamp_distance(float r) { return r > 0.0f ? r : 0.0f; }

class DistanceCalculator {
public:
    // Takes the n x dim matrix over.
    explicit DistanceCalculator(Matrix embeddings);

    std::size_t size() const { return embeddings_.rows; }
    std::size_t dim() const { return embeddings_.cols; }
    const Matrix& embeddings() const { return embeddings_; }
    const std::vector<float>& half_squared_norms() const { return half_squared_norms_; }

    // d(row i, row a) for every row i, one matrix-vector product on the calling thread.
    std::vector<float> distances_from_row(std::uint64_t a) const;

    // d(row i, row a) for every row i, dot products spread over the pool. The row's
    // distance to itself is exactly +0.0.
    std::vector<float> distances_from_row_parallel(std::uint64_t a) const;

    // Computes the same distances as distances_from_row_parallel and hands each to
    // visit(i, d) on the pool thread that computed it (distinct i run concurrently).
    template <class Visit>
    void visit_distances_from_row_parallel(std::uint64_t a, Visit&& visit) const {
        check_row(a);
        parallel::for_each_index(size(), kRowsPerChunk, [&](std::size_t i) { visit(i, row_distance(i, a)); });
    }

    // d(row i, row a) exactly as distances_from_row_parallel computes it; no bounds check.
    float row_distance(std::size_t i, std::size_t a) const {
        return clamp_distance((half_squared_norms_[i] - dot_rows(i, embeddings_.row(a), dim())) +
                              half_squared_norms_[a]);
    }

    // d(row j, y) for every row j, on the calling thread; y must have dim() values.
    std::vector<float> distances_from_vector(std::span<const float> y) const;

private:
    static constexpr std::size_t kRowsPerChunk = 512;
    void check_row(std::uint64_t a) const;
    float dot_rows(std::size_t i, const float* x, std::size_t d) const;

    Matrix embeddings_;                     // n x dim
    std::vector<float> half_squared_norms_;  // n
};

}  // namespace sorvela
