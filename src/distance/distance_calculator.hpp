#pragma once
// The one distance measure of the system, the half squared Euclidean distance
//
//   d(x, y) = clamp((h_x - x . y) + h_y),   h_x = 0.5 * (x . x),
//
// evaluated in exactly this order in 32-bit floats, where clamp turns negative
// residues, -0.0 and NaN into +0.0. DistanceCalculator holds a fixed set of rows with
// their half squared norms and answers distance queries; it is immutable after
// construction, so any number of threads may query one at the same time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "runtime/parallel.hpp"
#include "runtime/rows.hpp"
#include "simd/isa.hpp"

namespace sorvela {

inline float clamp_distance(float r) { return r > 0.0f ? r : 0.0f; }

class DistanceCalculator {
public:
    // Takes the n x dim matrix over; the half squared norms are 0.5 * S(x, x) (fixed_dot.hpp).
    explicit DistanceCalculator(Matrix embeddings);

    std::size_t size() const { return embeddings_.rows; }
    std::size_t dim() const { return embeddings_.cols; }
    const Matrix& embeddings() const { return embeddings_; }
    const std::vector<float>& half_squared_norms() const { return half_squared_norms_; }

    // d(row i, row a) for every row i, spread over the pool. The row's distance to itself
    // is exactly +0.0.
    std::vector<float> distances_from_row_parallel(std::uint64_t a) const;

    // Computes the same distances as distances_from_row_parallel and hands each to
    // visit(i, d) on the pool thread that computed it (distinct i run concurrently).
    template <class Visit>
    void visit_distances_from_row_parallel(std::uint64_t a, Visit&& visit) const {
        check_row(a);
        visit_distances_to_parallel(embeddings_.row(a), half_squared_norms_[a], std::forward<Visit>(visit));
    }

    // d(row i, row a) = clamp((h_i - S(x_i, x_a)) + h_a); no bounds check.
    float row_distance(std::size_t i, std::size_t a) const;

    // out[t] = row_distance(rows[t], a) for t < count, several products at a time, by the
    // product's widest version at or below `level`; no bounds check.
    void row_distances(std::size_t a, const std::uint32_t* rows, std::size_t count, float* out,
                       isa::Level level = isa::kWidest) const;
    // out[i - begin] = row_distance(i, a) for i in [begin, end).
    void row_distances(std::size_t a, std::size_t begin, std::size_t end, float* out,
                       isa::Level level = isa::kWidest) const;
    // The same for a row x that is not one of the set, with half norm hx = 0.5 * S(x, x):
    // out[t] = clamp((h_rows[t] - S(x_rows[t], x)) + hx), and out[i - begin] for the range.
    void row_distances_to(const float* x, float hx, const std::uint32_t* rows, std::size_t count, float* out,
                          isa::Level level = isa::kWidest) const;
    void row_distances_to(const float* x, float hx, std::size_t begin, std::size_t end, float* out,
                          isa::Level level = isa::kWidest) const;

    // visit(i, d(row i, x)) for every row i, spread over the pool, x as for row_distances_to.
    template <class Visit>
    void visit_distances_to_parallel(const float* x, float hx, Visit&& visit) const {
        parallel::for_chunks(size(), kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
            float d[kRowsPerChunk];
            row_distances_to(x, hx, begin, end, d);
            for (std::size_t i = begin; i < end; ++i) visit(i, d[i - begin]);
        });
    }

private:
    static constexpr std::size_t kRowsPerChunk = 512;
    void check_row(std::uint64_t a) const;

    Matrix embeddings_;                     // n x dim
    std::vector<float> half_squared_norms_;  // n
};

}  // namespace sorvela
