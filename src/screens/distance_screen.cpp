#include "screens/distance_screen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "screens/bound.hpp"
#include "simd/isa.hpp"
#include "runtime/panic.hpp"
#include "runtime/parallel.hpp"
#include "runtime/progress.hpp"

namespace sorvela {

namespace {

constexpr std::size_t kRowsPerChunk = 512;
// Widths over which a sum of products of two codes (each within +-127) fits 32 bits:
// 65,536 x 127 x 127 < 2^31. Longer rows are summed in such segments, in 64 bits.
constexpr std::size_t kSegment = 65536;
using isa::Level;

// out[r] = sum_j codes[r][j] * query[j] for `rows` consecutive rows of `dim` codes, exact
// at every width: 32-bit sums over segments (two 16-bit products at a time, which the
// compiler vectorises, with the integer dot-product instructions where present), added
// in 64 bits.
struct IntegerDots {
    template <Level>
    [[gnu::always_inline]] static void run(const std::int8_t* codes, std::size_t rows, std::size_t dim,
                                           const std::int16_t* query, std::int64_t* out) {
        for (std::size_t r = 0; r < rows; ++r) {
            const std::int8_t* row = codes + r * dim;
            std::int64_t total = 0;
            for (std::size_t begin = 0; begin < dim; begin += kSegment) {
                const std::size_t end = std::min(dim, begin + kSegment);
                std::int32_t sum = 0;
                for (std::size_t j = begin; j < end; ++j) {
                    sum += static_cast<std::int32_t>(query[j]) * static_cast<std::int32_t>(row[j]);
                }
                total += sum;
            }
            out[r] = total;
        }
    }
};

constexpr auto kIntegerDots =
    isa::versions<IntegerDots, void(const std::int8_t*, std::size_t, std::size_t, const std::int16_t*, std::int64_t*),
                  Level::V4Vnni, Level::V4, Level::V3, Level::Base>();

}  // namespace

void integer_dots(const std::int8_t* codes, std::size_t rows, std::size_t dim, const std::int16_t* query,
                  std::int64_t* out, isa::Level level) {
    isa::choose(kIntegerDots, level)(codes, rows, dim, query, out);
}


DistanceScreen::DistanceScreen(const DistanceCalculator& calculator, isa::Level level)
    : level_(level),
      rows_(calculator.size()),
      dim_(calculator.dim()),
      codes_(rows_ * dim_),
      scales_(rows_),
      error_norms_(rows_),
      code_norms_(rows_),
      norms_(rows_) {
    const progress::Subtask task("8-bit copy", rows_);
    parallel::for_chunks(rows_, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        progress::advance(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            std::int8_t* q = codes_.data() + i * dim_;
            // A row that is not screened has infinite norms: always computed exactly.
            const CodeTerms terms = code_terms(encode_row(calculator.embeddings().row(i), dim_, q, level_), dim_);
            scales_[i] = terms.scale;
            norms_[i] = terms.norm;
            error_norms_[i] = terms.error_norm;
            code_norms_[i] = terms.code_norm;
        }
    });
}

void DistanceScreen::lower_to_distances_from_row(const DistanceCalculator& calculator, std::uint64_t a,
                                                 float* limits) const {
    check_bounds(a, rows_);
    lower_to_distances_to(calculator, calculator.embeddings().row(a), calculator.half_squared_norms()[a], limits);
}

void DistanceScreen::lower_to_distances_to(const DistanceCalculator& calculator, const float* xa, float ha,
                                           float* limits) const {
    const float gamma = bound::up(bound::product_gamma(dim_));
    const float* half_norms = calculator.half_squared_norms().data();

    // The query row is coded as well: its own code, widened to 16 bits, and its own error
    // norm (infinite when the row is never screened).
    std::vector<std::int16_t> query(dim_);
    std::vector<std::int8_t> code(dim_);
    const CodeTerms query_terms = code_terms(encode_row(xa, dim_, code.data(), level_), dim_);
    std::copy(code.begin(), code.end(), query.begin());
    const float query_scale = query_terms.scale;
    const float query_error = query_terms.error_norm;
    const float norm_a = query_terms.norm;  // as the row's own entry holds it

    // Rows or a query row that are never screened carry an infinite norm, which makes
    // `lower` +0.0 or NaN (clamped to +0.0): such a row is skipped only when its bound is
    // 0 already, which no distance can lower.
    const auto dots = isa::choose(kIntegerDots, level_);
    parallel::for_chunks(rows_, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        std::int64_t products[kRowsPerChunk];
        const std::size_t n = end - begin;
        dots(codes_.data() + begin * dim_, n, dim_, query.data(), products);
        std::uint32_t undecided[kRowsPerChunk];
        std::size_t count = 0;
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t i = begin + r;
            const float approx = (scales_[i] * query_scale) * static_cast<float>(products[r]);
            const float margin =
                error_norms_[i] * norm_a + code_norms_[i] * query_error + gamma * norms_[i] * norm_a;
            const float m = bound::widened(approx, margin);
            const float lower = clamp_distance((half_norms[i] - (approx + m)) + ha);
            if (lower < limits[i]) undecided[count++] = static_cast<std::uint32_t>(i);
        }
        float exact[kRowsPerChunk];
        calculator.row_distances_to(xa, ha, undecided, count, exact, level_);
        for (std::size_t t = 0; t < count; ++t) {
            if (limits[undecided[t]] > exact[t]) limits[undecided[t]] = exact[t];
        }
    });
}

}  // namespace sorvela
