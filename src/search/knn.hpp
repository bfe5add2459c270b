#pragma once
// Exact k-nearest-neighbour search within one set of rows under the half squared distance
// of distance_calculator.hpp:
//
//   d(i, j) = clamp((h_j - S(x_i, x_j)) + h_i)
//
// with S of fixed_dot.hpp and h = 0.5 S(x, x). For every row the k rows with the smallest
// distance are written to row i of out_distances (n x k) and, when out_indices is not null,
// of out_indices (n x k), in ascending (distance, index) order: the exact result, bit for
// bit, whatever the processor, the BLAS build or the thread count.
//
// The products come from blocks of rows at once (sgemm), each pair multiplied once and
// serving both rows; sgemm's order is its own, so they only bound the exact distances
// (bounds.hpp). Each row keeps the k smallest upper bounds seen and the rows whose lower
// bound does not exceed them; those get exact products at the end, and the k smallest of
// those exact distances are the result (a row outside them has a lower bound above k
// upper bounds, hence above the k-th smallest exact distance). The blocking depends on
// the sizes alone, never on the number of threads. Memory: the n x k result, the rows
// held per row (about k where the bounds are tight) and one block of products per thread.
//
// for_each_product_block is the blocked product loop itself, for searches that bound
// with its products in the same way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "distance/blas.hpp"
#include "screens/bound.hpp"
#include "distance/distance_calculator.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/parallel.hpp"
#include "simd/isa.hpp"

namespace sorvela {

struct KnnInput {
    const float* queries;           // nq x dim
    const float* query_half_norms;  // nq
    std::size_t nq;
    const float* base;              // nb x dim
    const float* base_half_norms;   // nb
    std::size_t nb;
    std::size_t dim;
};

// How base row i takes part in the search for query row i.
enum class SameIndex {
    candidate,       // like any other row
    skip,            // never a neighbour
    largest_finite,  // a neighbour at distance FLT_MAX: chosen only when fewer than k other
                     // rows are at a finite distance
};

// Rows per block of the products. Small values exist for tests of partial blocks.
struct KnnBlocking {
    std::size_t query_rows = 256;  // queries per task of the product loop
    std::size_t base_rows = 1024;  // base rows per product of the product loop
    std::size_t self_rows = 512;   // rows per side of a block of pairs (k_nearest)
};

// in must describe one set: queries and base the same rows with the same half norms. The
// kernels are the widest versions at or below `level` (isa.hpp).
void k_nearest(const KnnInput& in, std::size_t k, SameIndex same, float* out_distances,
               std::uint32_t* out_indices, const KnnBlocking& blocking = {}, isa::Level level = isa::kWidest);

// Every query row's k nearest base rows when the two are different sets (k <= nb, the
// base's indices fit 32 bits): the same bounds from blocked products and exact products
// for the rows they cannot rule out, the same (distance, index) order and the same bits
// as k_nearest gives a row for the rows of its own set. Memory: the nq x k result, the
// rows held per query row and one block of products per thread.
void k_nearest_between(const KnnInput& in, std::size_t k, float* out_distances, std::uint32_t* out_indices,
                       const KnnBlocking& blocking = {}, isa::Level level = isa::kWidest);

// Both sides of the search between two sets at once: every query row's kq nearest base rows
// (kq <= nb) and every base row's kb nearest query rows (kb <= nq), each product serving
// both; each side as k_nearest_between gives it (that of the base rows as when the two
// sets swap places). Memory: both results, the rows held per row of either set and one
// block of products per thread.
void k_nearest_both_ways(const KnnInput& in, std::size_t kq, std::size_t kb, float* query_distances,
                         std::uint32_t* query_indices, float* base_distances, std::uint32_t* base_indices,
                         const KnnBlocking& blocking = {}, isa::Level level = isa::kWidest);

// The same rows as k_nearest finds, as sets: row i of out_indices (n x k) in ascending
// index order. Cheaper: only rows whose bounds leave their place in doubt get exact
// products.
void k_nearest_sets(const KnnInput& in, std::size_t k, SameIndex same, std::uint32_t* out_indices,
                    const KnnBlocking& blocking = {}, isa::Level level = isa::kWidest);

// Rows q0 .. q1 - 1 of the queries against rows b0 .. b1 - 1 of the base, one value per
// pair: v[r * (b1 - b0) + c] belongs to query q0 + r and base row b0 + c. The loop fills
// it with dot products in sgemm's order; a handler may overwrite it in place.
struct ProductBlock {
    std::size_t q0, q1, b0, b1;
    float* v;
};

// A buffer of at least `count` floats for the calling thread's products, kept for the
// thread's next tasks: a fresh buffer of megabytes per task would make the kernel clear
// its pages again every time.
float* product_scratch(std::size_t count);

// The blocked product loop. Each task owns a range of query rows [q0, q1) and streams
// the base through it, one product of query_rows x base_rows at a time:
//
//   auto handler = begin(q0, q1);   // per task, on the task's thread
//   handler.add(block);             // every block of the range, in ascending b0
//   handler.end();
//
// Tasks run in parallel, so a handler may write only to state of its own query rows.
// Memory: one block per task running.
template <class Begin>
void for_each_product_block(const KnnInput& in, const KnnBlocking& blocking, Begin&& begin) {
    if (in.nq == 0 || in.nb == 0) return;
    const std::size_t dim = in.dim;
    const std::size_t query_rows = std::max<std::size_t>(blocking.query_rows, 1);
    const std::size_t base_rows = std::min(std::max<std::size_t>(blocking.base_rows, 1), in.nb);
    parallel::for_chunks(in.nq, query_rows, [&](std::size_t q0, std::size_t q1) {
        const std::size_t mq = q1 - q0;
        float* products = product_scratch(mq * base_rows);  // mq x base_rows
        auto handler = begin(q0, q1);
        for (std::size_t b0 = 0; b0 < in.nb; b0 += base_rows) {
            if (b0 > 0) interrupt::poll();  // a range of queries may take seconds
            const std::size_t b1 = std::min(in.nb, b0 + base_rows);
            blas::gemm_transposed(in.queries + q0 * dim, mq, in.base + b0 * dim, b1 - b0, dim, products);
            handler.add(ProductBlock{q0, q1, b0, b1, products});
        }
        handler.end();
    });
}

// Bounds of d(q, b) from a product p of rows q and b in any order (bounds.hpp).
class ProductBounds {
public:
    explicit ProductBounds(const KnnInput& in);

    float margin(float p, std::size_t q, std::size_t b) const {
        return bound::widened(p, twice_gamma_ * query_norms_[q] * base_norms_[b]);
    }
    // clamp((h_b - (p + m)) + h_q) and the upper bound, NaN read as +inf.
    float lower(float p, float m, std::size_t q, std::size_t b) const {
        return clamp_distance((base_half_norms_[b] - (p + m)) + query_half_norms_[q]);
    }
    float upper(float p, float m, std::size_t q, std::size_t b) const {
        return bound::upper_distance((base_half_norms_[b] - (p - m)) + query_half_norms_[q]);
    }

private:
    float twice_gamma_;
    const float* query_half_norms_;
    const float* base_half_norms_;
    std::vector<float> query_norms_;  // nq, rounded up
    std::vector<float> base_norms_;   // nb, rounded up (the same vector when one set)
};

}  // namespace sorvela
