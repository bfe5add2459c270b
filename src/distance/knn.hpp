#pragma once
// Exact k-nearest-neighbour search under the half squared distance of
// distance_calculator.hpp:
//
//   d(q, b) = clamp((h_b - b . q) + h_q)
//
// queries: nq x dim and base: nb x dim, row-major, with their half squared norms
// (h = 0.5 * x . x). For every query row the k base rows with the smallest distance are
// written to row q of out_distances (nq x k) and, when out_indices is not null, of
// out_indices (nq x k), in ascending (distance, index) order, so the result does not
// depend on how the work is split. k must not exceed the candidates available.
//
// The dot products come from blocks of rows at once (sgemm): only the summation order
// inside a dot product differs from a row-by-row evaluation; the arithmetic around it is
// the one above. The blocking depends on the sizes alone, never on the number of
// threads, so every call with the same input gives the same bits. When queries and base
// are the same rows (same pointers), every pair is multiplied once and serves both rows.
// Memory: the nq x k result plus one block of dot products per thread.
//
// Queries and base that differ go through one blocked product loop,
// for_each_product_block, which hands every block of products to a result handler: the
// k nearest, the nearest alone (k = 1) and raw distance blocks are handlers of that loop.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "distance/blas.hpp"
#include "distance/interrupt.hpp"
#include "distance/parallel.hpp"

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
    std::size_t query_rows = 256;  // queries per task (query and base differ)
    std::size_t base_rows = 1024;  // base rows per product (query and base differ)
    std::size_t self_rows = 512;   // rows per side of a block of pairs (self-search)
};

void k_nearest(const KnnInput& in, std::size_t k, SameIndex same, float* out_distances,
               std::uint32_t* out_indices, const KnnBlocking& blocking = {});

// Rows q0 .. q1 - 1 of the queries against rows b0 .. b1 - 1 of the base, one value per
// pair: v[r * (b1 - b0) + c] belongs to query q0 + r and base row b0 + c. The loop fills
// it with dot products; a handler may overwrite it in place (with distances, say).
struct ProductBlock {
    std::size_t q0, q1, b0, b1;
    float* v;
};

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
        std::unique_ptr<float[]> products(new float[mq * base_rows]);  // mq x base_rows
        auto handler = begin(q0, q1);
        for (std::size_t b0 = 0; b0 < in.nb; b0 += base_rows) {
            if (b0 > 0) interrupt::poll();  // a range of queries may take seconds
            const std::size_t b1 = std::min(in.nb, b0 + base_rows);
            blas::gemm_transposed(in.queries + q0 * dim, mq, in.base + b0 * dim, b1 - b0, dim, products.get());
            handler.add(ProductBlock{q0, q1, b0, b1, products.get()});
        }
        handler.end();
    });
}

// Rows q0 .. q1 - 1 of the queries against rows b0 .. b1 - 1 of the base:
// d[r * (b1 - b0) + c] = d(query q0 + r, base b0 + c).
struct DistanceBlock {
    std::size_t q0, q1, b0, b1;
    const float* d;
};

// Every distance between queries and base, handed to visit one block at a time, for
// reductions that need more than the k nearest: the product loop with a handler that
// turns each block into distances. The blocks of one range of query rows come in
// ascending b0 on one thread; different ranges of query rows run in parallel, so visit
// may write only to state of its own rows. Memory: one block per thread.
void for_each_distance_block(const KnnInput& in, const std::function<void(const DistanceBlock&)>& visit,
                             const KnnBlocking& blocking = {});

}  // namespace sorvela
