#pragma once
// Plain value types shared by the whole core.
//
// RaggedRows: a list of rows of any lengths, stored back to back in one buffer; row i
// is values[ends[i - 1] .. ends[i]). This is the native form of a Python list of lists
// (embeddings, index lists): one allocation however many rows, and a dense matrix is
// taken over without a copy when every row has the same length.
//
// Matrix: rows x cols floats, row-major and contiguous.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sorvela {

template <class T>
struct RaggedRows {
    std::vector<T> values;
    std::vector<std::size_t> ends;  // one past the last value of every row

    std::size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    std::size_t row_begin(std::size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
    std::size_t row_size(std::size_t i) const { return ends[i] - row_begin(i); }
    std::span<const T> operator[](std::size_t i) const {
        return {values.data() + row_begin(i), row_size(i)};
    }
    void end_row() { ends.push_back(values.size()); }
    void push_row(std::span<const T> row) {
        values.insert(values.end(), row.begin(), row.end());
        end_row();
    }
    // Index of the first row whose length differs from that of row 0, if any.
    std::optional<std::size_t> first_uneven_row() const {
        for (std::size_t i = 1; i < size(); ++i) {
            if (row_size(i) != row_size(0)) return i;
        }
        return std::nullopt;
    }
};

using EmbeddingRows = RaggedRows<float>;
using IndexLists = RaggedRows<std::uint64_t>;

struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> values;  // rows x cols

    Matrix() = default;
    Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), values(r * c) {}
    Matrix(std::size_t r, std::size_t c, std::vector<float> v) : rows(r), cols(c), values(std::move(v)) {}

    const float* row(std::size_t i) const { return values.data() + i * cols; }
    float* row(std::size_t i) { return values.data() + i * cols; }
};

// Builds EmbeddingRows from nested vectors (convenient in tests and examples).
inline EmbeddingRows make_rows(const std::vector<std::vector<float>>& rows) {
    EmbeddingRows out;
    for (const auto& r : rows) out.push_row(r);
    return out;
}

inline IndexLists make_index_lists(const std::vector<std::vector<std::uint64_t>>& lists) {
    IndexLists out;
    for (const auto& l : lists) out.push_row(l);
    return out;
}

}  // namespace sorvela
