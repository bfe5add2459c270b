#pragma once
// The core's value types built from nested lists, as the tests write their inputs.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "runtime/rows.hpp"

namespace sorvela::testing {

// Rows of one width as an n x d matrix (d is 0 without rows).
inline Matrix make_matrix(const std::vector<std::vector<float>>& rows) {
    Matrix m(rows.size(), rows.empty() ? 0 : rows[0].size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() != m.cols) throw std::invalid_argument("make_matrix: rows of different widths");
        std::copy(rows[i].begin(), rows[i].end(), m.row(i));
    }
    return m;
}

inline IndexLists make_index_lists(const std::vector<std::vector<std::uint64_t>>& lists) {
    IndexLists out;
    for (const auto& l : lists) out.push_row(l);
    return out;
}

// n rows of dim floats with their half squared norms, as the search kernels take them.
struct Set {
    std::size_t n = 0, dim = 0;
    std::vector<float> x;  // n x dim
    std::vector<float> h;  // n
    const float* row(std::size_t i) const { return x.data() + i * dim; }
};

}  // namespace sorvela::testing
