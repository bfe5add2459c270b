/*
 * Turns converted row lists into dense matrices or ends the call with a Python exception. One scan
 * for a row of another length serves the shape checks, and each caller decides what an uneven row
 * means: a panic, a ValueError or a row-by-row copy. Once the rows are known to share a width,
 * their flat values are moved into the Matrix in one step. Checks that only look at their
 * arguments take them by const reference, so the caller can still move them afterwards.
 */
#include "errors.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "runtime/panic.hpp"

namespace sorvela::py {

namespace {

// Index of the first row whose length differs from that of row 0, if any.
std::optional<std::size_t> first_uneven_row(const EmbeddingRows& rows) {
    // Row 0 is the reference, so the scan starts at 1. Lists of zero or one row never enter the
    // loop and count as even. Lengths 3, 3, 2 give index 2.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows.row_size(i) != rows.row_size(0)) return i;
    }
    return std::nullopt;
}

// The test for emptiness comes first because without rows there is no row 0 to measure.
std::size_t width(const EmbeddingRows& rows) { return rows.empty() ? 0 : rows.row_size(0); }

// The rows are known to share one width.
Matrix dense(EmbeddingRows rows) {
    // Both sizes are read before the values are moved out of rows.
    const std::size_t n = rows.size();
    const std::size_t dim = width(rows);
    return Matrix(n, dim, std::move(rows.values));
}

}  // namespace

Matrix equal_rows(EmbeddingRows rows) {
    // An empty list passes and becomes a 0 x 0 matrix, so callers that need rows must test for
    // that themselves.
    if (auto bad = first_uneven_row(rows)) {
        panic("embedding rows do not form a matrix: expected success, got IncompatibleShape (row " +
              std::to_string(*bad) + " has " + std::to_string(rows.row_size(*bad)) +
              " values, the first row has " + std::to_string(width(rows)) + ")");
    }
    return dense(std::move(rows));
}

Matrix class_distributions(EmbeddingRows rows) {
    if (rows.empty()) panic_out_of_bounds(0, 0);  // the number of classes is read from the first row
    if (first_uneven_row(rows)) {
        raise(PyExc_ValueError, "`class_distributions` is not a 2D matrix, uneven length of rows");
    }
    return dense(std::move(rows));
}

void check_target(const Matrix& class_distributions, const std::vector<float>& target) {
    // The message puts the class count first: 3 classes with 2 target values read
    // DimensionMismatch(3, 2).
    if (target.size() != class_distributions.cols) {
        panic("failed to create the balancing strategy: DimensionMismatch(" +
              std::to_string(class_distributions.cols) + ", " + std::to_string(target.size()) + ")");
    }
}

void check_keys(const EmbeddingRows& keys) {
    if (keys.empty()) raise(PyExc_ValueError, "Empty list of key_embeddings is not supported");
}

Matrix query_matrix(const EmbeddingRows& keys, EmbeddingRows query_rows) {
    // This has to precede equal_rows, which accepts an empty list.
    if (query_rows.empty()) raise(PyExc_ValueError, "Empty list of query_embeddings is not supported");
    Matrix matrix = equal_rows(std::move(query_rows));
    // Each key is measured against the query width, not against the other keys. Keys that pass
    // therefore share one width, and a later equal_rows on them finds no uneven row.
    for (std::size_t key = 0; key < keys.size(); ++key) {
        if (keys.row_size(key) != matrix.cols) {
            panic("inputs " + std::to_string(matrix.rows) + " x " + std::to_string(matrix.cols) + " and " +
                  std::to_string(keys.row_size(key)) + " are not compatible for matrix multiplication");
        }
    }
    return matrix;
}

Matrix typicality_embeddings(EmbeddingRows rows) {
    if (rows.size() < 2) panic("At least 2 embeddings are required");
    return equal_rows(std::move(rows));
}

void check_num_nearest_neighbors(std::uint64_t num_nearest_neighbors) {
    if (num_nearest_neighbors == 0) {
        panic("assertion `K != 0` failed: num_nearest_neighbors (K) has to be positive (left: 0, right: 0)");
    }
}

Matrix subpart_typicality_embeddings(EmbeddingRows rows, const IndexLists& sample_to_subpart_indices,
                                     std::uint64_t num_nearest_neighbors) {
    if (rows.size() < 2) raise(PyExc_ValueError, "At least two embeddings are required");
    if (num_nearest_neighbors == 0) raise(PyExc_ValueError, "num_nearest_neighbors must be positive");
    if (first_uneven_row(rows)) raise(PyExc_ValueError, "Embeddings must have equal dimensions");
    const auto& objects = sample_to_subpart_indices.values;
    // With 4 rows the valid object indices are 0 to 3, so 4 is rejected.
    if (std::any_of(objects.begin(), objects.end(), [&](std::uint64_t o) { return o >= rows.size(); })) {
        raise(PyExc_ValueError, "Object index is out of bounds");
    }
    return dense(std::move(rows));
}

Matrix layout_embeddings(EmbeddingRows rows) {
    if (!first_uneven_row(rows)) return dense(std::move(rows));
    const std::size_t d = width(rows);
    Matrix m(rows.size(), d);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto row = rows[i];
        // With a width of 3, a row of 5 values keeps its first 3, while a row of 2 panics with
        // index 2 for length 2.
        if (row.size() < d) panic_out_of_bounds(row.size(), row.size());  // reading value row.size()
        std::copy_n(row.data(), d, m.row(i));
    }
    return m;
}

void raise_layout_failure(const char* cause) {
    raise(PyExc_RuntimeError, std::string("Error during 2D embedding calculation: ") + cause);
}

}  // namespace sorvela::py
