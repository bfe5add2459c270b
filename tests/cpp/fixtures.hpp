#pragma once
// What the C++ tests of the kernels share: the reference product (S element by element,
// as fixed_dot.hpp defines it), bit comparisons, the instruction-set levels to run,
// and the rows that sit at the edges of the screens' bounds.

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rows.hpp"
#include "runtime/rows.hpp"
#include "simd/isa.hpp"

namespace sorvela::testing {

// S(a, b): the product every kept distance is made of, element by element: sixteen fused
// chains (element i in chain i mod 16), then the chains added l + 8, l + 4, l + 2, l + 1.
inline float fused_dot(const float* a, const float* b, std::size_t dim) {
    float acc[16] = {};
    for (std::size_t i = 0; i < dim; ++i) acc[i % 16] = std::fma(a[i], b[i], acc[i % 16]);
    for (std::size_t step = 8; step >= 1; step /= 2) {
        for (std::size_t l = 0; l < step; ++l) acc[l] = acc[l] + acc[l + step];
    }
    return acc[0];
}

inline float half_norm(const float* a, std::size_t dim) { return 0.5f * fused_dot(a, a, dim); }

// d(a, b) = clamp((h_b - S(a, b)) + h_a), the distance of row a to row b.
inline float exact_distance(const float* a, const float* b, std::size_t dim) {
    const float d = (half_norm(b, dim) - fused_dot(a, b, dim)) + half_norm(a, dim);
    return d > 0.0f ? d : 0.0f;
}

inline bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }
inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The number of elements that differ bit for bit, and the first of them.
struct Differences {
    std::size_t count = 0, first = 0;
    std::string describe(const std::vector<float>& got, const std::vector<float>& want) const {
        if (count == 0) return "same bits";
        return std::to_string(count) + " differ, first at " + std::to_string(first) + ": " + std::to_string(got[first]) +
               " vs " + std::to_string(want[first]);
    }
};
inline Differences differences(const std::vector<float>& got, const std::vector<float>& want) {
    Differences d;
    if (got.size() != want.size()) return {1, 0};
    for (std::size_t i = got.size(); i-- > 0;) {
        if (!same_bits(got[i], want[i])) ++d.count, d.first = i;
    }
    return d;
}

inline void set_half_norms(Set& s) {
    s.h.resize(s.n);
    for (std::size_t i = 0; i < s.n; ++i) s.h[i] = half_norm(s.row(i), s.dim);
}

inline Set as_set(const Matrix& m) {
    Set s{m.rows, m.cols, std::vector<float>(m.values.begin(), m.values.end()), {}};
    set_half_norms(s);
    return s;
}

// Every instruction-set level this processor runs, widest first, with its name.
inline std::vector<isa::Level> levels() { return isa::runnable_levels(); }
inline std::string level_name(isa::Level level) { return std::string("level ") + isa::name(level); }

// n x dim standard normal values times scale.
inline Matrix normal_rows(std::size_t n, std::size_t dim, std::mt19937& rng, float scale = 1.0f) {
    Matrix m(n, dim);
    std::normal_distribution<float> normal;
    for (auto& v : m.values) v = scale * normal(rng);
    return m;
}

// Rows near a rank-dimensional subspace, around four clusters unless `clustered` is
// false, with noise `noise` off it.
inline Matrix low_rank_rows(std::size_t n, std::size_t dim, std::size_t rank, std::mt19937& rng, float noise = 0.001f,
                            bool clustered = true) {
    std::normal_distribution<float> normal;
    std::vector<float> basis(rank * dim);
    for (auto& v : basis) v = normal(rng);
    Matrix m(n, dim);
    std::vector<float> latent(rank);
    for (std::size_t i = 0; i < n; ++i) {
        for (auto& v : latent) v = (clustered ? static_cast<float>(i % 4) : 0.0f) + 0.5f * normal(rng);
        for (std::size_t j = 0; j < dim; ++j) {
            float v = noise * normal(rng);
            for (std::size_t k = 0; k < rank; ++k) v += latent[k] * basis[k * dim + j];
            m.row(i)[j] = v;
        }
    }
    return m;
}

// The rows that break bounds, written over rows 10 to 17 of m (at least 18 rows): zero,
// tiny, huge but finite, too large to screen, NaN, +inf and -inf values, and copies of
// row 7 every 101 rows from row 40.
inline void add_hard_rows(Matrix& m) {
    const std::size_t dim = m.cols;
    auto fill = [&](std::size_t i, float v) { std::fill(m.row(i), m.row(i) + dim, v); };
    for (std::size_t i = 40; i < m.rows; i += 101) std::copy(m.row(7), m.row(7) + dim, m.row(i));
    fill(10, 0.0f);
    fill(11, 1e-30f);
    fill(12, 3e16f);
    fill(13, 1e30f);
    m.row(14)[0] = NAN;
    m.row(15)[dim - 1] = INFINITY;
    m.row(16)[dim > 3 ? 3 : 0] = -INFINITY;
    fill(17, 1e-39f);  // subnormal
}

// Rows in clusters whose odd rows lie one unit in the last place from the row before, so
// many rows sit within any screen's margin of each other.
inline Matrix ulp_pairs(std::size_t n, std::size_t dim, std::mt19937& rng) {
    Matrix m = normal_rows(n, dim, rng);
    for (std::size_t j = 1; j < n; j += 2) {
        std::copy(m.row(j - 1), m.row(j - 1) + dim, m.row(j));
        float& v = m.row(j)[j % dim];
        v = std::nextafter(v, 2.0f * v + 1.0f);
    }
    return m;
}

// Small integers on the first few coordinates: exact products and many equal distances.
inline Matrix integer_rows(std::size_t n, std::size_t dim, std::mt19937& rng) {
    std::uniform_int_distribution<int> small(-2, 2);
    Matrix m(n, dim);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < std::min<std::size_t>(dim, 20); ++j) m.row(i)[j] = static_cast<float>(small(rng));
    }
    return m;
}

// Rows on spheres around some rows (within the rows' span, where bounds are tightest):
// their distances to the centre agree up to rounding.
inline Matrix with_shells(const Matrix& m, std::size_t every, std::size_t count) {
    const std::size_t dim = m.cols;
    LargeVector<float> values = m.values;
    std::size_t rows = m.rows;
    for (std::size_t c = 0; c < m.rows; c += every) {
        for (std::size_t s = 0; s < count; ++s) {
            const float* a = m.row((c + 1 + s) % m.rows);
            const float* centre = m.row(c);
            double norm = 0.0;
            for (std::size_t j = 0; j < dim; ++j) norm += (double(a[j]) - centre[j]) * (double(a[j]) - centre[j]);
            const float scale = norm > 0.0 ? static_cast<float>(0.5 / std::sqrt(norm)) : 0.0f;
            for (std::size_t j = 0; j < dim; ++j) values.push_back(centre[j] + scale * (a[j] - centre[j]));
            ++rows;
        }
    }
    Matrix out(rows, dim);
    out.values = std::move(values);
    return out;
}

// Every row within rounding of one point: every distance is a residue.
inline Matrix one_point(std::size_t n, std::size_t dim, std::mt19937& rng) {
    Matrix m = normal_rows(n, dim, rng);
    const std::vector<float> centre(m.row(0), m.row(0) + dim);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < dim; ++j) m.row(i)[j] = centre[j] + 1e-6f * m.row(i)[j];
    }
    return m;
}

}  // namespace sorvela::testing
