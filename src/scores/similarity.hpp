#pragma once
// Similarity scores of key embeddings against query embeddings: every key gets
//
//   e_k     = sqrt(2 d_k),  d_k the half squared distance to its nearest query
//   score_k = exp(-e_k / mu)   with mu the mean of e over the keys (exp(-e_k) when mu == 0)
//
// so a key that coincides with a query scores 1 and a key at the mean distance exp(-1).

#include <cstddef>
#include <vector>

#include "runtime/rows.hpp"

namespace sorvela {

// keys: n x query_embeddings.cols, row-major; at least one key and one query. One score
// per key, in key order.
std::vector<float> similarity_scores(const float* keys, std::size_t n, Matrix query_embeddings);

// e_k of every key, in key order (same preconditions): the part of a score that depends on
// one key alone, so keys held in pieces get the e_k that one set would give them.
std::vector<float> nearest_query_distances(const float* keys, std::size_t n, Matrix query_embeddings);

}  // namespace sorvela
