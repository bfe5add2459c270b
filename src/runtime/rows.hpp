#pragma once
// Plain value types shared by the whole core.
//
// RaggedRows: a list of rows of any lengths, stored back to back in one buffer; row i
// is values[ends[i - 1] .. ends[i]). IndexLists, the objects of every sample, are such
// rows; the Python face also reads embeddings this way before it checks their widths.
//
// Matrix: rows x cols floats, row-major and contiguous.
//
// Both keep their values on large pages where the kernel gives them (large_pages.hpp): a
// fresh buffer of embeddings is written once, page by page, and 4 KiB pages make that
// first touch several times slower than the copy itself.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "runtime/large_pages.hpp"

namespace sorvela {

template <class T>
struct RaggedRows {
    LargeVector<T> values;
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
};

using IndexLists = RaggedRows<std::uint64_t>;

struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    LargeVector<float> values;  // rows x cols

    Matrix() = default;
    Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), values(r * c, 0.0f) {}
    Matrix(std::size_t r, std::size_t c, LargeVector<float> v) : rows(r), cols(c), values(std::move(v)) {}

    const float* row(std::size_t i) const { return values.data() + i * cols; }
    float* row(std::size_t i) { return values.data() + i * cols; }
};

}  // namespace sorvela
