#pragma once
// Similarity scores of key embeddings against query embeddings: every key gets
//
//   e_k     = sqrt(2 d_k),  d_k the half squared distance to its nearest query
//   score_k = exp(-e_k / mu)   with mu the mean of e over the keys (exp(-e_k) when mu == 0)
//
// so a key that coincides with a query scores 1 and a key at the mean distance exp(-1).

#include <vector>

#include "distance/rows.hpp"

namespace sorvela {

class Similarity {
public:
    // Panics with "Empty list of key_embeddings is not supported" for no keys. The keys'
    // lengths are checked against the queries of each calculation, not against each other.
    explicit Similarity(EmbeddingRows key_embeddings);

    std::size_t size() const { return keys_.size(); }

    // One score per key, in key order. Panics for no queries, for queries of different
    // lengths, and for any key whose length differs from the queries' (no scores then).
    std::vector<float> calculate_similarity(EmbeddingRows query_embeddings) const;

private:
    EmbeddingRows keys_;
};

}  // namespace sorvela
