#include "screens/distance_screen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "screens/bound.hpp"
#include "simd/isa.hpp"
#include "simd/lanes.hpp"
#include "runtime/panic.hpp"
#include "runtime/parallel.hpp"
#include "runtime/progress.hpp"

namespace sorvela {

namespace {

constexpr std::size_t kRowsPerChunk = 512;
constexpr std::size_t kRowsPerTask = 8 * kRowsPerChunk;  // rows per task when lowering to many rows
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
                  Level::V4Vnni, Level::V4, Level::V3Vnni, Level::V3, Level::Base>();

// Four rows against four queries at once (lanes.hpp's code_products).
struct CodeProducts {
    template <Level L>
    [[gnu::always_inline]] static void run(const std::int8_t* rows, const std::int8_t* queries,
                                           const std::int16_t* wide, std::size_t dim, const std::int32_t* row_sums,
                                           float* out, std::size_t stride) {
        code_products<L>(rows, queries, wide, dim, row_sums, out, stride);
    }
};

constexpr auto kCodeProducts =
    isa::versions<CodeProducts,
                  void(const std::int8_t*, const std::int8_t*, const std::int16_t*, std::size_t, const std::int32_t*,
                       float*, std::size_t),
                  Level::V4Vnni, Level::V4, Level::V3Vnni, Level::V3, Level::Base>();

// The lower bounds of a block of rows against one query row, from their integer products:
// the same float operations in every version, which the compiler puts in lanes.
struct Bounds {
    const float* products;  // the integer products, rounded to floats
    const float* scales;
    const float* error_norms;
    const float* code_norms;
    const float* norms;
    const float* half_norms;
    float query_scale, query_error, query_norm, query_half_norm, gamma;
};

// Row r's approximate product with the query row and its margin, widened.
struct Approximate {
    float product, margin;
};
[[gnu::always_inline]] inline Approximate approximate(const Bounds& b, std::size_t r) {
    const float approx = (b.scales[r] * b.query_scale) * b.products[r];
    const float margin = b.error_norms[r] * b.query_norm + b.code_norms[r] * b.query_error +
                         b.gamma * b.norms[r] * b.query_norm;
    return {approx, bound::widened(approx, margin)};
}

struct LowerBounds {
    template <Level>
    [[gnu::always_inline]] static void run(const Bounds& b, std::size_t n, float* lower) {
        for (std::size_t r = 0; r < n; ++r) {
            const Approximate a = approximate(b, r);
            lower[r] = clamp_distance((b.half_norms[r] - (a.product + a.margin)) + b.query_half_norm);
        }
    }
};

// An upper bound of row r's distance to the query row, bit for bit.
float upper_bound(const Bounds& b, std::size_t r) {
    const Approximate a = approximate(b, r);
    return bound::upper_distance((b.half_norms[r] - (a.product - a.margin)) + b.query_half_norm);
}

constexpr auto kLowerBounds =
    isa::versions<LowerBounds, void(const Bounds&, std::size_t, float*), Level::V4, Level::V3, Level::Base>();

// A row a query row leaves undecided, with the lower bound of their distance.
struct Undecided {
    std::uint32_t row;
    float lower;
};

// The places r < n where lower[r] < limits[r], in order, and their count: a test a group
// of lanes, as most rows are decided.
struct BelowLimits {
    template <Level L>
    [[gnu::always_inline]] static std::size_t run(const float* lower, const float* limits, std::size_t n,
                                                  std::uint32_t* found) {
        constexpr int W = isa::float_lanes<L>;
        using F = typename isa::Lanes<W>::F;
        std::size_t count = 0;
        std::size_t r = 0;
        for (; r + W <= n; r += W) {
            for_set_lanes<W>(load_lanes<F>(lower + r) < load_lanes<F>(limits + r), [&](int l) {
                found[count++] = static_cast<std::uint32_t>(r + static_cast<std::size_t>(l));
            });
        }
        for (; r < n; ++r) {
            found[count] = static_cast<std::uint32_t>(r);
            count += lower[r] < limits[r] ? 1 : 0;
        }
        return count;
    }
};

constexpr auto kBelowLimits =
    isa::versions<BelowLimits, std::size_t(const float*, const float*, std::size_t, std::uint32_t*), Level::V4,
                  Level::V3, Level::Base>();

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
      norms_(rows_),
      row_sums_(rows_) {
    const progress::Subtask task("8-bit copy", rows_);
    const int row_limit = code_row_limit(isa::choose_version(kCodeProducts, level_).level);
    parallel::for_chunks(rows_, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        progress::advance(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            std::int8_t* q = codes_.data() + i * dim_;
            // A row that is not screened has infinite norms: always computed exactly.
            const RowCode code = encode_row(calculator.embeddings().row(i), dim_, q, level_, row_limit);
            const CodeTerms terms = code_terms(code, dim_);
            scales_[i] = terms.scale;
            norms_[i] = terms.norm;
            error_norms_[i] = terms.error_norm;
            code_norms_[i] = terms.code_norm;
            row_sums_[i] = static_cast<std::int32_t>(code.code_sum);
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
    lower_to_distances_to_many(calculator, &xa, &ha, 1, limits);
}

void DistanceScreen::lower_to_distances_to_many(const DistanceCalculator& calculator, const float* const* xs,
                                                const float* hxs, std::size_t count, float* limits) const {
    if (count == 0) return;
    const float gamma = bound::up(bound::product_gamma(dim_));
    const float* half_norms = calculator.half_squared_norms().data();

    // Each query row is coded as well, within the products' limit for queries: its own
    // code (plus the kernel's offset for queries), widened to 16 bits, and its own error
    // norm (infinite when the row is never screened). The codes lie one after the other,
    // padded with zero rows to whole tiles of four.
    const auto tile = isa::choose_version(kCodeProducts, level_);
    struct Query {
        float scale, error, norm;  // the norm as the row's own entry would hold it
    };
    std::vector<Query> queries(count);
    const std::size_t padded = (count + 3) / 4 * 4;
    std::vector<std::int8_t> query_codes(padded * dim_, 0);
    std::vector<std::int16_t> wide_codes(padded * dim_, 0);
    for (std::size_t k = 0; k < count; ++k) {
        std::int8_t* code = query_codes.data() + k * dim_;
        const RowCode coded = encode_row(xs[k], dim_, code, level_, code_query_limit(tile.level));
        const CodeTerms terms = code_terms(coded, dim_);
        std::copy(code, code + dim_, wide_codes.begin() + static_cast<std::ptrdiff_t>(k * dim_));
        if (const int offset = code_query_offset(tile.level); coded.screened && offset != 0) {
            for (std::size_t j = 0; j < dim_; ++j) code[j] = static_cast<std::int8_t>(code[j] + offset);
        }
        queries[k] = Query{terms.scale, terms.error_norm, terms.norm};
    }

    // Rows or a query row that are never screened carry an infinite norm, which makes
    // `lower` +0.0 or NaN (clamped to +0.0): such a row is skipped only when its bound is
    // 0 already, which no distance can lower. A block of rows small enough to stay in the
    // first-level cache meets every query row, four rows and four queries at a time.
    const std::size_t block_rows =
        std::clamp<std::size_t>(32768 / std::max<std::size_t>(dim_, 1), 16, kRowsPerChunk) / 4 * 4;
    const auto dots = isa::choose(kIntegerDots, level_);
    const auto lower_bounds = isa::choose(kLowerBounds, level_);
    const auto below_limits = isa::choose(kBelowLimits, level_);
    // Past this width a lane's sum could leave 32 bits: one row at a time, in segments.
    const std::size_t tiled = dim_ <= kSegment ? block_rows : 0;
    parallel::for_chunks(rows_, kRowsPerTask, [&](std::size_t chunk_begin, std::size_t chunk_end) {
        std::vector<float> products(padded * block_rows);
        std::vector<std::int64_t> row_products(block_rows);
        std::vector<float> lower(block_rows);
        std::vector<std::uint32_t> undecided(block_rows);
        // The rows the codes leave undecided, per query row, taken exactly once the task's
        // rows are screened: many rows against one query row keep many fixed-order chains
        // in flight, and the query row is read once for them. Until then each row's bound
        // also takes the upper bounds of its undecided distances: a query row whose lower
        // bound lies above it cannot lower the row below the nearest of those.
        std::vector<std::vector<Undecided>> undecided_rows(count);
        std::vector<float> bounds(limits + chunk_begin, limits + chunk_end);
        for (std::size_t begin = chunk_begin; begin < chunk_end; begin += block_rows) {
            const std::size_t n = std::min(block_rows, chunk_end - begin);
            const std::int8_t* block = codes_.data() + begin * dim_;
            const std::size_t whole = std::min(n, tiled) / 4 * 4;
            for (std::size_t q = 0; q < padded; q += 4) {
                for (std::size_t r = 0; r < whole; r += 4) {
                    tile.fn(block + r * dim_, query_codes.data() + q * dim_, wide_codes.data() + q * dim_, dim_,
                            row_sums_.data() + begin + r, products.data() + q * block_rows + r,
                            block_rows);
                }
            }
            for (std::size_t q = 0; q < count && whole < n; ++q) {
                dots(block + whole * dim_, n - whole, dim_, wide_codes.data() + q * dim_, row_products.data());
                for (std::size_t r = whole; r < n; ++r) {
                    products[q * block_rows + r] = static_cast<float>(row_products[r - whole]);
                }
            }
            for (std::size_t k = 0; k < count; ++k) {
                const Query& q = queries[k];
                const float* p = products.data() + k * block_rows;
                // The bounds of the whole block first, then the rows they leave undecided.
                const Bounds b{p,
                               scales_.data() + begin,
                               error_norms_.data() + begin,
                               code_norms_.data() + begin,
                               norms_.data() + begin,
                               half_norms + begin,
                               q.scale,
                               q.error,
                               q.norm,
                               hxs[k],
                               gamma};
                lower_bounds(b, n, lower.data());
                float* block_bounds = bounds.data() + (begin - chunk_begin);
                const std::size_t found = below_limits(lower.data(), block_bounds, n, undecided.data());
                for (std::size_t t = 0; t < found; ++t) {
                    const std::size_t r = undecided[t];
                    undecided_rows[k].push_back(Undecided{static_cast<std::uint32_t>(begin + r), lower[r]});
                    block_bounds[r] = std::min(block_bounds[r], upper_bound(b, r));
                }
            }
        }
        std::vector<std::uint32_t> rows;
        std::vector<float> exact;
        for (std::size_t k = 0; k < count; ++k) {
            rows.clear();
            for (const Undecided& u : undecided_rows[k]) {
                if (u.lower <= bounds[u.row - chunk_begin]) rows.push_back(u.row);
            }
            exact.resize(rows.size());
            calculator.row_distances_to(xs[k], hxs[k], rows.data(), rows.size(), exact.data(), level_);
            for (std::size_t t = 0; t < rows.size(); ++t) {
                if (limits[rows[t]] > exact[t]) limits[rows[t]] = exact[t];
            }
        }
    });
}

}  // namespace sorvela
