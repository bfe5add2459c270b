#pragma once
// The checks of every method's arguments and the fixed messages they fail with. They run
// after conversion and before any native work, so the core only ever sees dense,
// well-formed matrices and trusts them.
//
// A check that a method documents raises ValueError. The others raise the panic
// exception in the words of the failed access or shape check that they stand for.

#include <cstdint>
#include <vector>

#include "binder.hpp"
#include "runtime/rows.hpp"

namespace sorvela::py {

// Rows of one width as a dense matrix, the values moved over; otherwise a panic that
// names IncompatibleShape and the first row of another width.
Matrix equal_rows(EmbeddingRows rows);

// add_balancing_strategy: the class matrix has a first row (its width is the number of
// classes, a panic without one), every row has that width (ValueError), and the target
// has one value per class (a panic naming DimensionMismatch).
Matrix class_distributions(EmbeddingRows rows);
void check_target(const Matrix& class_distributions, const std::vector<float>& target);

// Similarity: keys and queries must not be empty (ValueError); the queries are rows of
// one width; every key has that width (a panic naming both shapes).
void check_keys(const EmbeddingRows& keys);
Matrix query_matrix(const EmbeddingRows& keys, EmbeddingRows query_rows);

// Typicality: at least two rows of one width (panics); a positive neighbour count (a
// panic in the words of a failed assertion).
Matrix typicality_embeddings(EmbeddingRows rows);
void check_num_nearest_neighbors(std::uint64_t num_nearest_neighbors);

// add_subpart_typicality_strategy: the four checks of the method, in its order, each a
// ValueError.
Matrix subpart_typicality_embeddings(EmbeddingRows rows, const IndexLists& sample_to_subpart_indices,
                                     std::uint64_t num_nearest_neighbors);

// TwoDimEmbedding: n rows of the first row's width; a shorter row panics with an index
// out of bounds, values beyond the width are left out. A layout that cannot be computed
// is a RuntimeError naming the cause.
Matrix layout_embeddings(EmbeddingRows rows);
[[noreturn]] void raise_layout_failure(const char* cause);

}  // namespace sorvela::py
