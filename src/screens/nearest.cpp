#include "screens/nearest.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>


#include "distance/blas.hpp"
#include "distance/distance_calculator.hpp"
#include "screens/basis.hpp"
#include "screens/bound.hpp"
#include "screens/row_code.hpp"
#include "simd/isa.hpp"
#include "simd/lanes.hpp"
#include "runtime/large_pages.hpp"
#include "runtime/panic.hpp"
#include "runtime/parallel.hpp"
#include "simd/fixed_dot.hpp"
#include "runtime/progress.hpp"

namespace sorvela {

namespace {

using isa::Lanes;

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::size_t kRowsPerTask = 256;  // query rows per task of the pool
constexpr std::size_t kExactProductsPerTask = std::size_t{1} << 26;
constexpr std::size_t kGroup = 4;          // query rows per pass over the base

template <class F>
[[gnu::always_inline]] inline F clamp_lanes(F r) {
    return r > F{} ? r : F{};  // NaN and negatives to +0.0, as clamp_distance
}

// The smallest lane; NaN lanes are never smaller.
template <int W>
[[gnu::always_inline]] inline float smallest_lane(const typename Lanes<W>::F& v) {
    float best = kInfinity;
    for (int l = 0; l < W; ++l) best = v[l] < best ? v[l] : best;
    return best;
}

// A (query, base) pair whose distance is computed exactly (fixed_dot.hpp).
struct Pair {
    std::uint32_t row;   // query row within the task
    std::uint32_t base;  // base row
};

// d(q, b) from S(q, b).
inline float distance_from_product(const KnnInput& in, std::size_t q, std::size_t b, float product) {
    return clamp_distance((in.base_half_norms[b] - product) + in.query_half_norms[q]);
}

// The product S (fixed_dot.hpp, at or below `level`) of each of `count` pairs of rows:
// rows(t) gives pair t's query and base rows, use(t, q, b, S) takes it.
template <class Rows, class Use>
[[gnu::always_inline]] inline void pair_products(const KnnInput& in, std::size_t count, isa::Level level, Rows&& rows,
                                                 Use&& use) {
    constexpr std::size_t kBatch = 256;
    std::size_t query[kBatch], base[kBatch];
    const float* x[kBatch];
    const float* y[kBatch];
    float products[kBatch];
    for (std::size_t p0 = 0; p0 < count; p0 += kBatch) {
        const std::size_t m = std::min(kBatch, count - p0);
        for (std::size_t c = 0; c < m; ++c) {
            std::tie(query[c], base[c]) = rows(p0 + c);
            x[c] = in.queries + query[c] * in.dim;
            y[c] = in.base + base[c] * in.dim;
        }
        fixed_dots(x, y, m, in.dim, products, level);
        for (std::size_t c = 0; c < m; ++c) use(p0 + c, query[c], base[c], products[c]);
    }
}

// The distance of each of `count` pairs of rows: rows(t) gives pair t's query and base
// rows, use(t, d) takes its distance.
template <class Rows, class Use>
[[gnu::always_inline]] inline void pair_distances(const KnnInput& in, std::size_t count, isa::Level level, Rows&& rows,
                                                  Use&& use) {
    pair_products(in, count, level, rows, [&](std::size_t t, std::size_t q, std::size_t b, float product) {
        use(t, distance_from_product(in, q, b, product));
    });
}

// best[p.row] lowered to d(query, base) for every pair.
void lower_to_pairs(const KnnInput& in, std::size_t q0, const Pair* pairs, std::size_t count, float* best,
                    isa::Level level) {
    pair_distances(
        in, count, level,
        [&](std::size_t t) { return std::pair<std::size_t, std::size_t>(q0 + pairs[t].row, pairs[t].base); },
        [&](std::size_t t, float d) {
            if (d < best[pairs[t].row]) best[pairs[t].row] = d;
        });
}

// d(q, b) of one pair (fixed_dot.hpp's S at or below `level`).
inline float exact_distance(const KnnInput& in, std::size_t q, std::size_t b, isa::Level level) {
    return distance_from_product(in, q, b, fixed_dot(in.queries + q * in.dim, in.base + b * in.dim, in.dim, level));
}

// --- exact path ----------------------------------------------------------------------

// The base in blocks of `width` rows, each block transposed (dim x width), so a pass over
// one block reads it in order. Padding rows are zero with half norm +inf: they never come
// out nearer than a real row.
struct TransposedBase {
    std::size_t width = 0;
    std::size_t padded = 0;
    std::vector<float> values;      // padded / width blocks of dim x width
    std::vector<float> half_norms;  // padded
};

TransposedBase transpose_base(const KnnInput& in, std::size_t width) {
    TransposedBase t;
    t.width = width;
    t.padded = (in.nb + width - 1) / width * width;
    t.values.assign(in.dim * t.padded, 0.0f);
    t.half_norms.assign(t.padded, kInfinity);
    parallel::for_chunks(in.nb, width, [&](std::size_t b0, std::size_t b1) {
        float* block = t.values.data() + b0 * in.dim;
        for (std::size_t b = b0; b < b1; ++b) {
            for (std::size_t i = 0; i < in.dim; ++i) block[i * width + (b - b0)] = in.base[b * in.dim + i];
            t.half_norms[b] = in.base_half_norms[b];
        }
    });
    return t;
}

// Four vectors of running products of one query row: u times four columns, fused.
template <class F>
struct Sums {
    F s0, s1, s2, s3;
    [[gnu::always_inline]] void add(F u, F c0, F c1, F c2, F c3) {
        s0 = fma_lanes(u, c0, s0), s1 = fma_lanes(u, c1, s1);
        s2 = fma_lanes(u, c2, s2), s3 = fma_lanes(u, c3, s3);
    }
    [[gnu::always_inline]] void plus(const Sums& o) { s0 = s0 + o.s0, s1 = s1 + o.s1, s2 = s2 + o.s2, s3 = s3 + o.s3; }
};

// out[q] for query rows q0 .. q1 - 1: each block of 4 W base rows (kept in cache) against
// Rows query rows at a time, a lane a product: S's chains one after the other (chain l
// over the columns l, l + 16, ...), each added into its place of S's tree as it ends.
template <int W, int Rows>
[[gnu::always_inline]] inline void exact_rows_lanes(const KnnInput& in, const TransposedBase& t, std::size_t q0,
                                                    std::size_t q1, float* out) {
    using F = typename Lanes<W>::F;
    constexpr std::size_t kWidth = 4 * static_cast<std::size_t>(W);
    const std::size_t dim = in.dim;
    std::vector<float> best((q1 - q0) * W, kInfinity);  // W lanes per query row
    auto lower = [&](std::size_t r, F h0, F h1, F h2, F h3, const Sums<F>& s) {
        const float hq = in.query_half_norms[r];
        const F d0 = clamp_lanes((h0 - s.s0) + hq), d1 = clamp_lanes((h1 - s.s1) + hq);
        const F d2 = clamp_lanes((h2 - s.s2) + hq), d3 = clamp_lanes((h3 - s.s3) + hq);
        const F m0 = d0 < d1 ? d0 : d1, m1 = d2 < d3 ? d2 : d3;
        const F m = m0 < m1 ? m0 : m1;
        float* lanes = best.data() + (r - q0) * W;
        const F b = load_lanes<F>(lanes);
        const F lowered = m < b ? m : b;
        std::memcpy(lanes, &lowered, sizeof lowered);
    };
    for (std::size_t j0 = 0; j0 < t.padded; j0 += kWidth) {
        const float* block = t.values.data() + j0 * dim;
        const float* h = t.half_norms.data() + j0;
        const F h0 = load_lanes<F>(h), h1 = load_lanes<F>(h + W), h2 = load_lanes<F>(h + 2 * W),
                h3 = load_lanes<F>(h + 3 * W);
        for (std::size_t r = q0; r < q1; r += Rows) {
            // A partial last group computes its last row again.
            const float* x[Rows];
            for (int g = 0; g < Rows; ++g) x[g] = in.queries + std::min(r + g, q1 - 1) * dim;
            Sums<F> tree[kDotChains / 2][Rows];
            for (std::size_t l = 0; l < kDotChains; ++l) {
                Sums<F> sums[Rows] = {};
                for (std::size_t i = l; i < dim; i += kDotChains) {
                    const float* column = block + i * kWidth;
                    const F c0 = load_lanes<F>(column), c1 = load_lanes<F>(column + W);
                    const F c2 = load_lanes<F>(column + 2 * W), c3 = load_lanes<F>(column + 3 * W);
#pragma GCC unroll 4
                    for (int g = 0; g < Rows; ++g) sums[g].add(splat(x[g] + i, F{}), c0, c1, c2, c3);
                }
                for (int g = 0; g < Rows; ++g) {
                    if (l < kDotChains / 2) {
                        tree[l][g] = sums[g];
                    } else {
                        tree[l - kDotChains / 2][g].plus(sums[g]);
                    }
                }
            }
            for (std::size_t step = kDotChains / 4; step >= 1; step /= 2) {
                for (std::size_t l = 0; l < step; ++l) {
                    for (int g = 0; g < Rows; ++g) tree[l][g].plus(tree[l + step][g]);
                }
            }
            for (int g = 0; g < Rows; ++g) lower(std::min(r + g, q1 - 1), h0, h1, h2, h3, tree[0][g]);
        }
    }
    for (std::size_t q = q0; q < q1; ++q) out[q] = smallest_lane<W>(load_lanes<F>(best.data() + (q - q0) * W));
}

struct ExactRowsKernel {
    template <isa::Level L>
    [[gnu::always_inline]] static void run(const KnnInput* in, const TransposedBase* t, std::size_t q0,
                                           std::size_t q1, float* out) {
        exact_rows_lanes<isa::float_lanes<L>, L == isa::Level::Base || L == isa::Level::V3 ? 2 : 4>(*in, *t, q0, q1,
                                                                                                    out);
    }
};

using ExactRowsFn = void (*)(const KnnInput*, const TransposedBase*, std::size_t, std::size_t, float*);
constexpr auto kExactRows = isa::versions<ExactRowsKernel, void(const KnnInput*, const TransposedBase*, std::size_t,
                                                                std::size_t, float*),
                                          isa::Level::V4, isa::Level::V3, isa::Level::Base>();

struct ExactRows {
    ExactRowsFn rows;
    std::size_t width;  // base rows per block: four vectors
};

ExactRows exact_rows(isa::Level level) {
    const auto chosen = isa::choose_version(kExactRows, level);
    const std::size_t lanes = chosen.level == isa::Level::V4 ? 16 : (chosen.level == isa::Level::V3 ? 8 : 4);
    return {chosen.fn, 4 * lanes};
}

void nearest_exact(const KnnInput& in, float* out, isa::Level level) {
    const ExactRows kernel = exact_rows(level);
    const TransposedBase t = transpose_base(in, kernel.width);
    // Tasks of at most kExactProductsPerTask products: a task is what an interrupt waits
    // for, and the plain kernel does about half a billion a second on one core.
    const std::size_t per_row = std::max<std::size_t>(1, in.nb * in.dim);
    const std::size_t rows = std::clamp<std::size_t>(kExactProductsPerTask / per_row, kGroup, kRowsPerTask);
    parallel::for_chunks(in.nq, rows, [&](std::size_t q0, std::size_t q1) {
        progress::advance(q1 - q0);
        kernel.rows(&in, &t, q0, q1, out);
    });
}

// --- the base's leading directions --------------------------------------------------

// With P the p x dim rows below (floats as stored), u = P x exactly and r = x - P^T u:
//
//   x . y = u_x . u_y - u_x^T E u_y + r_x . r_y,   E = P P^T - I,
//   |r|^2 = |x|^2 - |u|^2 + u^T E u,
//
// so with eps >= ||E||_2, |x . y - u_x . u_y| <= eps |u_x| |u_y| + |r_x| |r_y| and
// |r|^2 <= |x|^2 - (1 - eps) |u|^2. BLAS's u~ (any order) lies within gamma |P|_F |x| of u.
struct Projection {
    std::size_t p = 0;
    std::vector<float> rows;  // p x dim
    double epsilon = 0.0;     // >= ||P P^T - I||_2
    double spread = 0.0;      // >= gamma |P|_F: |u~ - u| <= spread |x|
};

// The spread the screens' directions may leave out. The nearest-row screen keeps at most a
// quarter of dim (with more, the float products of the candidates, which such bounds leave
// more of, cost what the bytes saved).
constexpr double kTailShare = 0.05;
constexpr std::size_t kSampleRows = 2048;  // base rows the directions are found from
constexpr std::size_t kProjectedStep = 32;  // directions kept: a multiple of this
constexpr std::size_t kLargestProjected = 2048;  // widths whose directions are sought
constexpr double kWorkPerSquaredWidth = 1000.0;  // pairs of rows per dim^2 for seeking them

// The directions for the base rows: the strongest of an evenly spaced sample (rows scaled
// to length 1, so every row counts alike), the fewest (a multiple of kProjectedStep, at
// most `most`) that leave out at most `tail_share` of its spread. `forced` (tests) takes
// half of dim when none qualifies.
// Nothing when no count qualifies, or the sample has no rows with a length.
std::optional<Projection> leading_directions(const KnnInput& in, double tail_share, std::size_t most, bool forced) {
    const std::size_t dim = in.dim;
    const double gamma = bound::product_gamma(dim);
    const std::size_t step = std::max<std::size_t>(1, in.nb / kSampleRows);
    std::vector<float> sample;
    std::size_t m = 0;
    for (std::size_t b = 0; b < in.nb && m < kSampleRows; b += step) {
        const double norm = bound::norm_from_half_norm(in.base_half_norms[b], gamma);
        if (!bound::screenable(norm) || !(in.base_half_norms[b] > 0.0f)) continue;
        const float* x = in.base + b * dim;
        double squares = 0.0;
        for (std::size_t j = 0; j < dim; ++j) squares += static_cast<double>(x[j]) * x[j];
        if (!(squares > 0.0) || !std::isfinite(squares)) continue;
        const double inverse = 1.0 / std::sqrt(squares);
        for (std::size_t j = 0; j < dim; ++j) sample.push_back(static_cast<float>(x[j] * inverse));
        ++m;
    }
    std::vector<float> gram;
    std::vector<double> a, values;
    std::size_t p = 0;
    if (m > 0) {
        gram.resize(dim * dim);
        blas::gemm(true, false, dim, dim, m, sample.data(), dim, sample.data(), dim, gram.data(), dim);
        // The values first (a fraction of the cost), the directions only where they serve.
        a.assign(gram.begin(), gram.end());
        if (blas::symmetric_eigen(a, dim, values, false)) {
            double total = 0.0;
            for (double v : values) total += std::max(v, 0.0);
            double kept = 0.0;
            for (std::size_t k = 0; k < dim && k + 1 <= most && p == 0; ++k) {
                kept += std::max(values[dim - 1 - k], 0.0);
                if ((k + 1) % kProjectedStep == 0 && total - kept <= tail_share * total) p = k + 1;
            }
        }
    }
    if (p == 0 && forced) p = std::max<std::size_t>(1, dim / 2);
    if (p == 0) return std::nullopt;
    // The p strongest directions (none when they cannot be had: orthonormal_rows takes axes).
    std::vector<float> directions;
    a.assign(gram.begin(), gram.end());
    if (m > 0 && blas::symmetric_eigen(a, dim, values)) {
        directions.resize(p * dim);
        for (std::size_t k = 0; k < p; ++k) {
            for (std::size_t j = 0; j < dim; ++j) directions[k * dim + j] = static_cast<float>(a[(dim - 1 - k) * dim + j]);
        }
    }
    const std::vector<double> q = orthonormal_rows(directions, directions.size() / dim, p, dim);
    if (q.empty()) return std::nullopt;
    Projection out;
    out.p = p;
    out.rows.assign(q.begin(), q.end());
    // The Gram bounds' own sums are within dim 2^-53 of exact (entries of at most 1 + eps).
    const GramBounds g = gram_bounds(out.rows.data(), p, dim, true);
    out.epsilon = g.largest_row_sum * (1.0 + 1e-12) + 4.0 * static_cast<double>(p * dim) * bound::kDoubleUnit;
    if (!(out.epsilon < 1e-3)) return std::nullopt;
    out.spread = gamma * std::sqrt(g.trace * (1.0 + 1e-12) + static_cast<double>(p * dim) * bound::kDoubleUnit) *
                 (1.0 + 1e-12);
    return out;
}

// u~ = P x for `rows` rows of x (row-major, dim wide) into out (rows x p).
void project_rows(const Projection& projection, const float* x, std::size_t rows, std::size_t dim, float* out) {
    blas::gemm(false, true, rows, projection.p, dim, x, dim, projection.rows.data(), dim, out, projection.p);
}

// The terms of one coded row for the margins: reach >= |x| and >= the length of what was
// coded, error >= the code's error against it, tail >= |r| (0 when the row itself was coded),
// norm >= |x|. Not screened (infinite terms) when the row or its code is not.
struct RowTerms {
    bool screened = false;
    float scale = 0.0f;
    float reach = kInfinity, error = kInfinity, code_norm = kInfinity, tail = kInfinity, norm = kInfinity;
};

// A row coded as it is.
RowTerms plain_terms(const CodeTerms& code) {
    RowTerms out;
    if (!code.screened) return out;
    out.screened = true;
    out.scale = code.scale;
    out.reach = out.norm = code.norm;
    out.error = code.error_norm;
    out.code_norm = code.code_norm;
    out.tail = 0.0f;
    return out;
}

// A row coded in the directions: from the code of u~ (`code`, p wide) and the row's half
// norm.
RowTerms projected_terms(const Projection& projection, const RowCode& code, float half_norm, std::size_t dim) {
    RowTerms out;
    const double norm = bound::norm_from_half_norm(half_norm, bound::product_gamma(dim));
    if (!code.screened || !bound::screenable(norm)) return out;
    const double pad = 1.0 + 1e-9;  // covers the doubles' own roundings (far below 1e-12)
    const double delta = projection.spread * norm * pad;
    const double low = std::max(0.0, code.norm / pad - delta);
    const double tail_squares = norm * norm * pad - (1.0 - projection.epsilon) * low * low + 1e-12 * norm * norm;
    out.screened = true;
    out.scale = code.scale;
    out.norm = bound::up(norm);
    out.reach = bound::up(std::max((code.norm + delta) * pad, norm));
    out.error = bound::up((code.error_norm + delta) * pad);
    out.code_norm = bound::up(code.code_norm * pad);
    out.tail = bound::up(std::sqrt(std::max(tail_squares, 0.0)) * pad);
    return out;
}

// --- screen path (AVX-512 VNNI, AVX2) ------------------------------------------------

constexpr std::size_t kBaseRowsPerBlock = 64;  // base rows per block of the coded base
static_assert(kGroup == 4 && kBaseRowsPerBlock == 64, "the shape of byte_products (lanes.hpp)");

// The base coded for the integer products: in blocks of 64 rows, and within a block in
// groups of four elements, so one 64-byte load holds four elements of 16 rows. Codes lie
// within +-limit (byte_code_limit of the kernel's level) and are stored plus limit + 1
// (unsigned); the products of the padding (elements or rows) are 0.
struct CodedBase {
    std::size_t padded = 0;   // rows, a multiple of kBaseRowsPerBlock
    std::size_t groups = 0;   // (dim + 3) / 4
    LargeVector<std::uint8_t> codes;  // padded x groups x 4, each block filled by the task that codes it
    std::vector<float> scales;        // padded (0 for padding and unscreened rows)
    std::vector<float> alpha;         // e_b + gamma |b|, rounded up; +inf when unscreened
    std::vector<float> code_norms;    // |b~|, rounded up; +inf when unscreened
    std::vector<float> half_norms;    // padded with +inf
    std::vector<float> norms;         // its reach (RowTerms), rounded up; +inf when unscreened
    std::vector<float> error_norms;   // e_b, rounded up; +inf when unscreened
    std::vector<float> tails;         // coded in leading directions: |r_b|, rounded up (else empty)
    std::size_t unscreened = 0;
    int limit = 127;

    int offset() const { return limit + 1; }
};

// The base coded as it is, or in the leading directions of `projection` (then alpha =
// e_b + gamma |b| + eps |u_b|, with e_b the code's error against u_b, and code_norms,
// tails and norms as RowTerms has them; both sides take their reach as their norm).
CodedBase code_base(const KnnInput& in, isa::Level level, int limit, const Projection* projection = nullptr) {
    const std::size_t width = projection != nullptr ? projection->p : in.dim;
    CodedBase c;
    c.limit = limit;
    c.padded = (in.nb + kBaseRowsPerBlock - 1) / kBaseRowsPerBlock * kBaseRowsPerBlock;
    c.groups = (width + 3) / 4;
    c.codes.resize(c.padded * c.groups * 4);  // uninitialised: the tasks touch its pages first
    c.scales.assign(c.padded, 0.0f);
    c.alpha.assign(c.padded, 0.0f);
    c.code_norms.assign(c.padded, 0.0f);
    c.half_norms.assign(c.padded, kInfinity);
    c.norms.assign(c.padded, kInfinity);
    c.error_norms.assign(c.padded, kInfinity);
    if (projection != nullptr) c.tails.assign(c.padded, 0.0f);
    const float gamma = bound::up(bound::product_gamma(in.dim));
    std::vector<std::size_t> unscreened((in.nb + kBaseRowsPerBlock - 1) / kBaseRowsPerBlock, 0);
    const std::size_t block_bytes = kBaseRowsPerBlock * c.groups * 4;
    parallel::for_chunks(in.nb, kBaseRowsPerBlock, [&](std::size_t b0, std::size_t b1) {
        // One block a task: padding rows and elements, and unscreened rows, code as 0.
        std::uint8_t* const block = c.codes.data() + b0 / kBaseRowsPerBlock * block_bytes;
        std::fill(block, block + block_bytes, static_cast<std::uint8_t>(c.offset()));
        std::vector<std::int8_t> code(width);
        std::vector<float> projected;
        if (projection != nullptr) {
            projected.resize((b1 - b0) * width);
            project_rows(*projection, in.base + b0 * in.dim, b1 - b0, in.dim, projected.data());
        }
        for (std::size_t b = b0; b < b1; ++b) {
            c.half_norms[b] = in.base_half_norms[b];
            const RowTerms row =
                projection != nullptr
                    ? projected_terms(*projection,
                                      encode_row(projected.data() + (b - b0) * width, width, code.data(), level, limit),
                                      in.base_half_norms[b], in.dim)
                    : plain_terms(code_terms(encode_row(in.base + b * in.dim, in.dim, code.data(), level, limit), in.dim));
            if (!row.screened) {
                c.alpha[b] = kInfinity;
                c.code_norms[b] = kInfinity;
                if (projection != nullptr) c.tails[b] = kInfinity;
                ++unscreened[b0 / kBaseRowsPerBlock];
                continue;
            }
            c.scales[b] = row.scale;
            // Its rounding is in the slack.
            c.alpha[b] = row.error + gamma * row.norm +
                         (projection != nullptr ? static_cast<float>(projection->epsilon) * row.reach : 0.0f);
            c.code_norms[b] = row.code_norm;
            c.norms[b] = row.reach;
            c.error_norms[b] = row.error;
            if (projection != nullptr) c.tails[b] = row.tail;
            const std::size_t lane = b % kBaseRowsPerBlock;
            for (std::size_t i = 0; i < width; ++i) {
                block[(i / 4) * kBaseRowsPerBlock * 4 + lane * 4 + i % 4] = static_cast<std::uint8_t>(code[i] + c.offset());
            }
        }
    });
    for (std::size_t u : unscreened) c.unscreened += u;
    return c;
}

// The query rows of one task, coded: signed codes (padded with zeros to groups x 4) and
// what the margins need. Rows that cannot be coded get zero codes and infinite norms.
struct CodedRows {
    std::vector<std::int8_t> codes;  // rows x groups x 4
    std::vector<float> scales, norms, error_norms;
    std::vector<float> tails;  // coded in leading directions (else empty)
    std::vector<std::int32_t> code_sums;
};

// Query rows q0 .. q1 - 1 coded as they are, or in the leading directions of `projection`
// (norms then the rows' reach, RowTerms).
void code_rows(const KnnInput& in, std::size_t q0, std::size_t q1, std::size_t groups, int limit, CodedRows& c,
               isa::Level level, const Projection* projection = nullptr) {
    const std::size_t rows = q1 - q0;
    const std::size_t width = groups * 4;
    const std::size_t coded_width = projection != nullptr ? projection->p : in.dim;
    c.codes.assign(rows * width, 0);
    c.scales.assign(rows, 0.0f);
    c.norms.assign(rows, kInfinity);
    c.error_norms.assign(rows, kInfinity);
    c.tails.assign(projection != nullptr ? rows : 0, kInfinity);
    c.code_sums.assign(rows, 0);
    std::vector<float> projected;
    if (projection != nullptr) {
        projected.resize(rows * coded_width);
        project_rows(*projection, in.queries + q0 * in.dim, rows, in.dim, projected.data());
    }
    for (std::size_t r = 0; r < rows; ++r) {
        std::int8_t* code = c.codes.data() + r * width;
        const float* x = projection != nullptr ? projected.data() + r * coded_width : in.queries + (q0 + r) * in.dim;
        const RowCode coded = encode_row(x, coded_width, code, level, limit);
        const RowTerms row = projection != nullptr
                                 ? projected_terms(*projection, coded, in.query_half_norms[q0 + r], in.dim)
                                 : plain_terms(code_terms(coded, in.dim));
        if (!row.screened) {
            std::fill(code, code + width, std::int8_t{0});
            continue;
        }
        c.scales[r] = row.scale;
        c.norms[r] = row.reach;
        c.error_norms[r] = row.error;
        if (projection != nullptr) c.tails[r] = row.tail;
        c.code_sums[r] = static_cast<std::int32_t>(coded.code_sum);
    }
}

// Coded rows padded to whole groups with copies of the last row (whose results are
// dropped); `width` bytes a row.
void pad_to_groups(CodedRows& c, std::size_t width) {
    const std::size_t rows = c.scales.size();
    for (std::size_t r = rows; r % kGroup != 0; ++r) {
        const std::size_t size = c.codes.size();
        c.codes.resize(size + width);  // not insert: its range may not lie in the vector itself
        std::copy_n(c.codes.begin() + static_cast<std::ptrdiff_t>(size - width), width,
                    c.codes.begin() + static_cast<std::ptrdiff_t>(size));
        c.scales.push_back(c.scales.back());
        c.norms.push_back(c.norms.back());
        c.error_norms.push_back(c.error_norms.back());
        if (!c.tails.empty()) c.tails.push_back(c.tails.back());
        c.code_sums.push_back(c.code_sums.back());
    }
}

using Ints16 = Lanes<16>::I;

// For kGroup coded query rows (g0 .. g0 + kGroup - 1 of `rows`) and the base rows j0 ..
// j1 - 1 (whole blocks): lower[g * stride + j - j0] = the lower bound of d(query, base j)
// before adding h_q (unless lower is null), and the upper bounds (before adding h_q)
// handed to take(g, j, up, approx, m) for the W base rows from j on, with the products'
// approximation and the widened margin. The bounds run in the level's own float width W. Symmetric: a margin that
// holds with the roles of the two rows swapped (e_b |q| + |b| e_q + e_b e_q + gamma |b| |q|,
// above both |b~| e_q + ... and |q~| e_b + ...), so that it bounds the pair both ways.
// Tails: both sides coded in leading directions, the margin adds |r_b| |r_q|.
template <isa::Level L, bool Symmetric = false, bool Tails = false, class Take>
[[gnu::always_inline]] inline void screen_group(const CodedBase& base, const CodedRows& rows, std::size_t g0,
                                                std::size_t j0, std::size_t j1, float* lower, std::size_t stride,
                                                Take&& take) {
    constexpr int W = isa::float_lanes<L>;
    using F = typename Lanes<W>::F;
    using I = typename Lanes<W>::I;
    const std::size_t width = base.groups * 4;
    const std::int8_t* codes = rows.codes.data() + g0 * width;
    for (std::size_t b0 = j0; b0 < j1; b0 += kBaseRowsPerBlock) {
        const std::uint8_t* block = base.codes.data() + b0 * width;
        Ints16 sums[kGroup][4];
        byte_products<L>(block, base.groups, codes, width, sums);  // kGroup rows, kBaseRowsPerBlock rows
        for (std::size_t v = 0; v < 4 * 16 / W; ++v) {
            const std::size_t j = b0 + v * W;
            const F scale = load_lanes<F>(base.scales.data() + j);
            const F alpha = load_lanes<F>(base.alpha.data() + j);
            const F code_norm = load_lanes<F>(base.code_norms.data() + j);
            const F h = load_lanes<F>(base.half_norms.data() + j);
            [[maybe_unused]] F norm, error_norm, tail;
            if constexpr (Symmetric) {
                norm = load_lanes<F>(base.norms.data() + j);
                error_norm = load_lanes<F>(base.error_norms.data() + j);
            }
            if constexpr (Tails) tail = load_lanes<F>(base.tails.data() + j);
            for (std::size_t r = 0; r < kGroup; ++r) {
                const std::size_t q = g0 + r;
                I products;
                std::memcpy(&products, reinterpret_cast<const std::int32_t*>(sums[r]) + v * W, sizeof products);
                // (c_b + offset) . c_q - offset sum(c_q) = c_b . c_q, exactly.
                const I exact = products - base.offset() * rows.code_sums[q];
                const F product = __builtin_convertvector(exact, F);
                const F approx = product * (scale * rows.scales[q]);
                F margin;
                if constexpr (Symmetric) {
                    margin = alpha * rows.norms[q] + (norm + error_norm) * rows.error_norms[q];
                } else {
                    margin = alpha * rows.norms[q] + code_norm * rows.error_norms[q];
                }
                if constexpr (Tails) margin += tail * rows.tails[q];
                const F m = bound::widened(approx, margin);
                if (lower != nullptr) {
                    const F low = h - (approx + m);
                    std::memcpy(lower + r * stride + (j - j0), &low, sizeof low);
                }
                take(r, j, h - (approx - m), approx, m);
            }
        }
    }
}

// The smallest upper bound of each of the kGroup rows (before adding h_q).
template <isa::Level L, bool Tails = false>
[[gnu::always_inline]] inline void screen_group(const CodedBase& base, const CodedRows& rows, std::size_t g0,
                                                float* lower, float* upper) {
    constexpr int W = isa::float_lanes<L>;
    using F = typename Lanes<W>::F;
    F best[kGroup];
    for (auto& b : best) b = F{} + kInfinity;
    screen_group<L, false, Tails>(base, rows, g0, 0, base.padded, lower, base.padded,
                    [&](std::size_t r, std::size_t, F up, F, F) { best[r] = up < best[r] ? up : best[r]; });
    for (std::size_t r = 0; r < kGroup; ++r) upper[r] = smallest_lane<W>(best[r]);
}

// A row a screen found for another: its index and its lower bound (h added).
struct Found {
    std::uint32_t row;
    float lower;
};

// The base rows j < nb whose lower bound clamp(lower[j] + h) does not exceed `limit`.
template <int W>
[[gnu::always_inline]] inline void collect_candidates(const float* lower, std::size_t nb, float h, float limit,
                                                      std::vector<Found>& out) {
    using F = typename Lanes<W>::F;
    out.clear();
    std::size_t j = 0;
    for (; j + W <= nb; j += W) {
        const F v = clamp_lanes(load_lanes<F>(lower + j) + h);
        for_set_lanes<W>(v <= limit, [&](int l) {
            out.push_back({static_cast<std::uint32_t>(j + static_cast<std::size_t>(l)), v[l]});
        });
    }
    for (; j < nb; ++j) {
        const float v = clamp_distance(lower[j] + h);
        if (v <= limit) out.push_back({static_cast<std::uint32_t>(j), v});
    }
}

// The index of the smallest of values[0 .. count - 1] (NaN never smaller; 0 when all are NaN).
template <int W>
[[gnu::always_inline]] inline std::size_t smallest_index(const float* values, std::size_t count) {
    using F = typename Lanes<W>::F;
    F least = F{} + kInfinity;
    std::size_t j = 0;
    for (; j + W <= count; j += W) {
        const F v = load_lanes<F>(values + j);
        least = v < least ? v : least;
    }
    const std::size_t whole = j;
    float smallest = smallest_lane<W>(least);
    for (; j < count; ++j) smallest = values[j] < smallest ? values[j] : smallest;
    for (j = 0; j < whole; j += W) {
        const unsigned bits = lane_bits<W>(load_lanes<F>(values + j) == smallest);
        if (bits != 0) return j + static_cast<std::size_t>(__builtin_ctz(bits));
    }
    for (; j < count; ++j) {
        if (values[j] == smallest) return j;
    }
    return 0;
}

// The candidates of query row q: the one with the smallest lower bound, most often the
// nearest, gets its exact distance first (into best); the others whose lower bounds do not
// exceed it are appended to `pairs` for exact products (NaN bounds compare false: kept).
inline void narrow_candidates(const KnnInput& in, std::size_t q, std::uint32_t row,
                              const std::vector<Found>& candidates, float& best, std::vector<Pair>& pairs,
                              isa::Level level) {
    if (candidates.empty()) return;
    std::size_t first = 0;
    for (std::size_t c = 1; c < candidates.size(); ++c) first = candidates[c].lower < candidates[first].lower ? c : first;
    const float nearest = exact_distance(in, q, candidates[first].row, level);
    best = std::min(best, nearest);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (c != first && !(candidates[c].lower > nearest)) pairs.push_back({row, candidates[c].row});
    }
}

// The screened search of query rows q0 .. q1 - 1 whose codes are in `coded` (padded to
// whole groups): out[q] for each.
struct ScreenRows {
    template <isa::Level L>
    [[gnu::always_inline]] static void run(const KnnInput* in_, const CodedBase* base_, const CodedRows* coded_,
                                           std::size_t q0, std::size_t q1, float* out, isa::Level level) {
        const KnnInput& in = *in_;
        const CodedBase& base = *base_;
        const CodedRows& coded = *coded_;
        constexpr int W = isa::float_lanes<L>;
        const std::size_t rows = q1 - q0;
        std::vector<float> lower(kGroup * base.padded);
        std::vector<float> best(rows, kInfinity);
        std::vector<Found> candidates;
        std::vector<Pair> pairs;
        for (std::size_t g0 = 0; g0 < rows; g0 += kGroup) {
            float upper[kGroup];
            if (base.tails.empty()) {
                screen_group<L>(base, coded, g0, lower.data(), upper);
            } else {
                screen_group<L, true>(base, coded, g0, lower.data(), upper);
            }
            for (std::size_t r = 0; r < kGroup && g0 + r < rows; ++r) {
                const std::size_t q = q0 + g0 + r;
                const float h = in.query_half_norms[q];
                // A NaN half norm puts every distance at +0.0, without a product.
                if (h != h) {
                    best[g0 + r] = 0.0f;
                    continue;
                }
                float limit = clamp_distance(upper[r] + h);
                if (!base.tails.empty()) {
                    // Bounds in leading directions are wide: the row with the smallest lower
                    // bound, most likely the nearest, narrows the limit before the candidates
                    // are collected.
                    const std::size_t j = smallest_index<W>(lower.data() + r * base.padded, in.nb);
                    best[g0 + r] = exact_distance(in, q, j, level);
                    limit = std::min(limit, best[g0 + r]);
                }
                collect_candidates<W>(lower.data() + r * base.padded, in.nb, h, limit, candidates);
                narrow_candidates(in, q, static_cast<std::uint32_t>(g0 + r), candidates, best[g0 + r], pairs, level);
            }
        }
        lower_to_pairs(in, q0, pairs.data(), pairs.size(), best.data(), level);
        std::copy(best.begin(), best.end(), out + q0);
    }
};

using ScreenRowsFn = void (*)(const KnnInput*, const CodedBase*, const CodedRows*, std::size_t, std::size_t, float*,
                              isa::Level);
constexpr auto kScreenRows =
    isa::versions<ScreenRows,
                  void(const KnnInput*, const CodedBase*, const CodedRows*, std::size_t, std::size_t, float*, isa::Level),
                  isa::Level::V4Vnni, isa::Level::V3Vnni, isa::Level::V3, isa::Level::Base>();

// At most `most` directions of leading_directions, where the work (`pairs` of rows) dwarfs
// finding them (an eigen-decomposition of dim x dim) and they leave out little of the spread.
std::optional<Projection> directions_worth(const KnnInput& in, double pairs, std::size_t most) {
    if (in.dim < 4 * kProjectedStep || in.dim > kLargestProjected || in.nb < kBaseRowsPerBlock ||
        pairs < kWorkPerSquaredWidth * static_cast<double>(in.dim * in.dim)) {
        return std::nullopt;
    }
    return leading_directions(in, kTailShare, most, false);
}

// The directions the automatic nearest-row screen codes in.
std::optional<Projection> automatic_directions(const KnnInput& in) {
    return directions_worth(in, static_cast<double>(in.nq) * static_cast<double>(in.nb), in.dim / 4);
}

// The directions the k-nearest screen codes the set in: up to three quarters of dim. Its
// candidates cost little, so fewer bytes pay even where the rows' tails leave it a few
// hundred candidates a row (sentence embeddings 100,000 x 384: 224 directions, 6.0 s
// against 7.5 s as they are, AVX2).
std::optional<Projection> pair_directions(const KnnInput& in) {
    return directions_worth(in, 0.5 * static_cast<double>(in.nb) * static_cast<double>(in.nb), in.dim * 3 / 4);
}

void nearest_screened(const KnnInput& in, float* out, isa::Level level, const Projection* projection) {
    const auto chosen = isa::choose_version(kScreenRows, level);
    const ScreenRowsFn screen_rows = chosen.fn;
    const CodedBase base = code_base(in, level, byte_code_limit(chosen.level), projection);
    // Base rows that cannot be coded are candidates of every query row: with many of
    // them the exact path is the faster one.
    if (base.unscreened * 16 > in.nb) {
        nearest_exact(in, out, level);
        return;
    }
    // The same for tasks with many query rows that cannot be coded (and have a half norm
    // other than NaN): they take the exact kernel, over a transposed base made on first use.
    const ExactRows exact = exact_rows(level);
    std::once_flag transposed_once;
    TransposedBase transposed;
    parallel::for_chunks(in.nq, kRowsPerTask, [&](std::size_t q0, std::size_t q1) {
        progress::advance(q1 - q0);
        const std::size_t rows = q1 - q0;
        CodedRows coded;
        code_rows(in, q0, q1, base.groups, base.limit, coded, level, projection);
        std::size_t uncoded = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            const float h = in.query_half_norms[q0 + r];
            uncoded += coded.norms[r] == kInfinity && h == h ? 1 : 0;
        }
        if (uncoded * 16 > rows) {
            std::call_once(transposed_once, [&] { transposed = transpose_base(in, exact.width); });
            exact.rows(&in, &transposed, q0, q1, out);
            return;
        }
        pad_to_groups(coded, base.groups * 4);
        screen_rows(&in, &base, &coded, q0, q1, out, level);
    });
}

// --- the k nearest rows of the same set, screened --------------------------------

// Offers v to a heap of the k smallest values offered (the largest on top, `size` of them
// so far); true when v went in.
template <class T>
bool offer_smallest(T* heap, std::uint32_t& size, std::size_t k, const T& v) {
    if (size < k) {
        heap[size++] = v;
        std::push_heap(heap, heap + size);
    } else if (v < heap[0]) {
        std::pop_heap(heap, heap + size);
        heap[size - 1] = v;
        std::push_heap(heap, heap + size);
    } else {
        return false;
    }
    return true;
}

// What the k-nearest screen holds for every row of the set: the k smallest exact distances
// so far (a max-heap per row; kth[i] its largest once full, or a seed, +inf before).
struct KState {
    std::size_t k = 0;
    isa::Level level;                  // of the exact products
    std::vector<float> heaps;          // n x k
    std::vector<std::uint32_t> sizes;  // n
    std::vector<float> kth;            // padded: read in whole vectors (+inf past the rows)

    KState(std::size_t n, std::size_t padded, std::size_t k_, isa::Level level_)
        : k(k_), level(level_), heaps(n * k_), sizes(n, 0), kth(padded, kInfinity) {}

    void take(std::size_t i, float d) {
        float* heap = heaps.data() + i * k;
        if (offer_smallest(heap, sizes[i], k, d) && sizes[i] == k) {
            kth[i] = std::min(kth[i], heap[0]);  // kth may start at a seed (below)
        }
    }
};

// The codes of rows r0 .. r0 + count - 1 of a coded base as rows to screen (signed, with
// their terms), padded to whole groups with copies of the last row.
CodedRows rows_of_base(const CodedBase& base, std::size_t r0, std::size_t count) {
    CodedRows c;
    const std::size_t width = base.groups * 4;
    c.codes.resize(count * width);
    for (auto* v : {&c.scales, &c.norms, &c.error_norms}) v->reserve(count + kGroup);
    if (!base.tails.empty()) c.tails.reserve(count + kGroup);
    c.code_sums.reserve(count + kGroup);
    const auto offset = static_cast<std::uint8_t>(base.offset());
    // Each group of a block (four elements of its 64 rows) read once, in order.
    for (std::size_t r = 0; r < count;) {
        const std::size_t lane = (r0 + r) % kBaseRowsPerBlock;
        const std::size_t rows = std::min(kBaseRowsPerBlock - lane, count - r);
        const std::uint8_t* block =
            base.codes.data() + ((r0 + r) / kBaseRowsPerBlock) * kBaseRowsPerBlock * width + lane * 4;
        std::int8_t* codes = c.codes.data() + r * width;
        r += rows;
        for (std::size_t g = 0; g < base.groups; ++g) {
            const std::uint8_t* group = block + g * kBaseRowsPerBlock * 4;
            for (std::size_t l = 0; l < rows; ++l) std::memcpy(codes + l * width + g * 4, group + l * 4, 4);
        }
    }
    for (std::size_t r = 0; r < count; ++r) {
        const std::size_t b = r0 + r;
        std::int8_t* code = c.codes.data() + r * width;
        // Two plain loops, which both compilers vectorise.
        auto* bytes = reinterpret_cast<std::uint8_t*>(code);
        for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i] - offset);
        std::int32_t sum = 0;
        for (std::size_t i = 0; i < width; ++i) sum += code[i];
        c.scales.push_back(base.scales[b]);
        c.norms.push_back(base.norms[b]);
        c.error_norms.push_back(base.error_norms[b]);
        if (!base.tails.empty()) c.tails.push_back(base.tails[b]);
        c.code_sums.push_back(sum);
    }
    pad_to_groups(c, width);
    return c;
}

// The lanes of W rows from j on that lie below `end` (the rest are padding), as bits.
template <int W>
inline unsigned lanes_below(std::size_t j, std::size_t end) {
    return j + W <= end ? ~0u : (j < end ? (1u << (end - j)) - 1 : 0u);
}

// Rows per block of the k-nearest screen's schedule (whole blocks of the coded base).
constexpr std::size_t kPairRows = 1024;

// The products' approximation plus its margin, both ways, for the kGroup coded rows from g0
// against the block of base rows from c0: reach[r][v] for the W rows from c0 + v W.
template <isa::Level L, bool Tails>
[[gnu::always_inline]] inline void block_reach(
    const CodedBase& base, const CodedRows& coded, std::size_t g0, std::size_t c0,
    typename Lanes<isa::float_lanes<L>>::F (&reach)[kGroup][kBaseRowsPerBlock / isa::float_lanes<L>]) {
    using F = typename Lanes<isa::float_lanes<L>>::F;
    screen_group<L, true, Tails>(base, coded, g0, c0, c0 + kBaseRowsPerBlock, nullptr, 0,
                                 [&](std::size_t r, std::size_t j, F, F approx, F margin) {
                                     reach[r][(j - c0) / isa::float_lanes<L>] = approx + margin;
                                 });
}

// The pairs of rows of blocks a and b of the set (a == b: the pairs within one block), each
// screened once for both rows: a pair whose lower bound either way does not exceed that
// row's bound gets its exact distance, which both rows' heaps are offered. A pair left out
// is farther from each row than a k-th distance it has already found. The pairs of a group
// of rows of a with all of b are screened first, then computed together. No other task
// touches the rows of a or b meanwhile.
template <isa::Level L, bool Tails>
[[gnu::always_inline]] inline void k_screen_pair(const KnnInput& in, const CodedBase& base, std::size_t a,
                                                 std::size_t b, KState& state) {
    constexpr int W = isa::float_lanes<L>;
    using F = typename Lanes<W>::F;
    const std::size_t a0 = a * kPairRows, na = std::min(kPairRows, in.nb - a0);
    const std::size_t b0 = b * kPairRows, end = b0 + std::min(kPairRows, in.nb - b0);
    const std::size_t b1 = std::min(b0 + kPairRows, base.padded);  // whole blocks of the base
    const bool within = a == b;
    const CodedRows coded = rows_of_base(base, a0, na);
    // The bounds of one block of b at a time, taken here rather than in screen_group's
    // callback: the lane masks' instructions inline only into code of the level itself.
    constexpr std::size_t kVectors = kBaseRowsPerBlock / W;
    F reach[kGroup][kVectors];  // the products' approximation plus its margin
    std::vector<Pair> near;     // rows of the set
    for (std::size_t g0 = 0; g0 < na; g0 += kGroup) {
        near.clear();
        // Within one block, each row pairs with the rows after it.
        const std::size_t first = within ? (a0 + g0) / kBaseRowsPerBlock * kBaseRowsPerBlock : b0;
        for (std::size_t c0 = first; c0 < b1; c0 += kBaseRowsPerBlock) {
            block_reach<L, Tails>(base, coded, g0, c0, reach);
            for (std::size_t r = 0; r < kGroup && g0 + r < na; ++r) {
                const std::size_t i = a0 + g0 + r;
                const float h = base.half_norms[i];
                for (std::size_t v = 0; v < kVectors; ++v) {
                    const std::size_t j = c0 + v * W;
                    // The lanes of rows of b (not padding), and within one block those after i.
                    unsigned lanes = lanes_below<W>(j, end);
                    if (within && j <= i) lanes &= i - j + 1 < W ? ~0u << (i - j + 1) : 0u;
                    const F hb = load_lanes<F>(base.half_norms.data() + j);
                    const float limit = state.kth[i];
                    // The lower bounds of d(i, j) and of d(j, i).
                    const F mine = clamp_lanes((hb - reach[r][v]) + h);
                    const F theirs = clamp_lanes((h - reach[r][v]) + hb);
                    const unsigned keep =
                        (lane_bits<W>(mine <= limit) | lane_bits<W>(theirs <= load_lanes<F>(state.kth.data() + j))) &
                        lanes;
                    for_set_bits(keep, [&](int l) {
                        near.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j + static_cast<std::size_t>(l))});
                    });
                }
            }
        }
        pair_products(
            in, near.size(), state.level,
            [&](std::size_t t) { return std::pair<std::size_t, std::size_t>(near[t].row, near[t].base); },
            [&](std::size_t, std::size_t i, std::size_t j, float product) {
                state.take(i, distance_from_product(in, i, j, product));
                state.take(j, distance_from_product(in, j, i, product));  // S is symmetric
            });
    }
}

// Seed candidates: each row of block a against the rows of block s (itself left out), the
// k rows of smallest upper bounds kept in a heap of (upper bound, row), and kth[i] the
// largest of them once the heap is full.
using Seed = std::pair<float, std::uint32_t>;

template <isa::Level L, bool Tails>
[[gnu::always_inline]] inline void k_seed_pair(const CodedBase& base, std::size_t nb, std::size_t k, std::size_t a,
                                               std::size_t s, std::vector<Seed>& heaps,
                                               std::vector<std::uint32_t>& sizes, std::vector<float>& kth) {
    constexpr int W = isa::float_lanes<L>;
    using F = typename Lanes<W>::F;
    const std::size_t a0 = a * kPairRows, na = std::min(kPairRows, nb - a0);
    const std::size_t s0 = s * kPairRows, end = s0 + std::min(kPairRows, nb - s0);
    const std::size_t s1 = std::min(s0 + kPairRows, base.padded);
    const CodedRows coded = rows_of_base(base, a0, na);
    constexpr std::size_t kVectors = kBaseRowsPerBlock / W;
    F ups[kGroup][kVectors];
    for (std::size_t g0 = 0; g0 < na; g0 += kGroup) {
        for (std::size_t c0 = s0; c0 < s1; c0 += kBaseRowsPerBlock) {
            screen_group<L, true, Tails>(base, coded, g0, c0, c0 + kBaseRowsPerBlock, nullptr, 0,
                                         [&](std::size_t r, std::size_t j, F up, F, F) { ups[r][(j - c0) / W] = up; });
            for (std::size_t r = 0; r < kGroup && g0 + r < na; ++r) {
                const std::size_t i = a0 + g0 + r;
                const float h = base.half_norms[i];
                Seed* heap = heaps.data() + i * k;
                std::uint32_t& size = sizes[i];
                for (std::size_t v = 0; v < kVectors; ++v) {
                    const std::size_t j = c0 + v * W;
                    if (j >= end) break;
                    const F u = ups[r][v] + h;  // NaN (never below kth) for a margin that is not finite
                    unsigned lanes = lanes_below<W>(j, end);
                    if (i >= j && i < j + W) lanes &= ~(1u << (i - j));
                    for_set_bits(lane_bits<W>(u < kth[i]) & lanes, [&](int l) {
                        const Seed seed{u[l], static_cast<std::uint32_t>(j + static_cast<std::size_t>(l))};
                        if (offer_smallest(heap, size, k, seed) && size == k) kth[i] = heap[0].first;
                    });
                }
            }
        }
    }
}

// The share of pairs whose lower bounds do not exceed the row's k-th distance among the
// rows of a block, for the first kProbeRows rows against the rows of the second block
// (whole: at least two blocks after the first, and k below a block's rows): about the
// share of pairs the schedule's first rounds give exact products.
constexpr std::size_t kProbeRows = 64;

template <isa::Level L, bool Tails>
[[gnu::always_inline]] inline double probe_share(const KnnInput& in, const CodedBase& base, std::size_t k,
                                                 isa::Level level) {
    constexpr int W = isa::float_lanes<L>;
    using F = typename Lanes<W>::F;
    const std::size_t s0 = kPairRows, m = std::min(kPairRows, in.nb - s0);
    const std::size_t s1 = std::min(s0 + kPairRows, base.padded);
    const CodedRows coded = rows_of_base(base, 0, kProbeRows);
    std::vector<float> lower(kProbeRows * m), exact(kProbeRows * m);
    constexpr std::size_t kVectors = kBaseRowsPerBlock / W;
    F reach[kGroup][kVectors];
    for (std::size_t g0 = 0; g0 < kProbeRows; g0 += kGroup) {
        for (std::size_t c0 = s0; c0 < s1; c0 += kBaseRowsPerBlock) {
            block_reach<L, Tails>(base, coded, g0, c0, reach);
            for (std::size_t r = 0; r < kGroup; ++r) {
                const float h = base.half_norms[g0 + r];
                for (std::size_t v = 0; v < kVectors; ++v) {
                    const std::size_t j = c0 + v * W;
                    const F low = clamp_lanes((load_lanes<F>(base.half_norms.data() + j) - reach[r][v]) + h);
                    for (int l = 0; l < W && j + static_cast<std::size_t>(l) < s0 + m; ++l) {
                        lower[(g0 + r) * m + (j - s0) + static_cast<std::size_t>(l)] = low[l];
                    }
                }
            }
        }
    }
    pair_distances(
        in, kProbeRows * m, level, [&](std::size_t t) { return std::pair<std::size_t, std::size_t>(t / m, s0 + t % m); },
        [&](std::size_t t, float d) { exact[t] = d; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < kProbeRows; ++i) {
        float* row = exact.data() + i * m;  // reordered in place: only its k-th value is read
        std::nth_element(row, row + (k - 1), row + m);
        const float kth = row[k - 1];
        for (std::size_t j = 0; j < m; ++j) kept += !(lower[i * m + j] > kth);
    }
    return static_cast<double>(kept) / static_cast<double>(kProbeRows * m);
}

struct KSeedPair {
    template <isa::Level L>
    [[gnu::always_inline]] static void run(const CodedBase* base, std::size_t nb, std::size_t k, std::size_t a,
                                           std::size_t s, std::vector<Seed>* heaps, std::vector<std::uint32_t>* sizes,
                                           std::vector<float>* kth) {
        if (base->tails.empty()) {
            k_seed_pair<L, false>(*base, nb, k, a, s, *heaps, *sizes, *kth);
        } else {
            k_seed_pair<L, true>(*base, nb, k, a, s, *heaps, *sizes, *kth);
        }
    }
};

constexpr auto kKSeedPair =
    isa::versions<KSeedPair, void(const CodedBase*, std::size_t, std::size_t, std::size_t, std::size_t,
                                  std::vector<Seed>*, std::vector<std::uint32_t>*, std::vector<float>*),
                  isa::Level::V4Vnni, isa::Level::V3Vnni, isa::Level::V3, isa::Level::Base>();

struct KProbe {
    template <isa::Level L>
    [[gnu::always_inline]] static double run(const KnnInput* in, const CodedBase* base, std::size_t k,
                                             isa::Level level) {
        return base->tails.empty() ? probe_share<L, false>(*in, *base, k, level)
                                   : probe_share<L, true>(*in, *base, k, level);
    }
};

constexpr auto kKProbe = isa::versions<KProbe, double(const KnnInput*, const CodedBase*, std::size_t, isa::Level),
                                       isa::Level::V4Vnni, isa::Level::V3Vnni, isa::Level::V3, isa::Level::Base>();

// Where the rows' distances bunch together (the spread-out spectra of generated rows in
// their leading directions), the k-th distance a row has found among the first blocks lies
// above the lower bounds of about half of all pairs, and those pairs get exact products
// that later blocks would have ruled out (spectrum-like 100,000 x 768: 250 M, where the
// final k-th distances leave about 30 a row). Where a probe (probe_share) finds more than
// kSeedShare of the pairs kept so, every row first takes as its bound the largest exact
// distance to the k rows of smallest upper bounds among every kSeedStride-th block: about
// a quarter of the schedule's byte products (250 M -> 43 M exact pairs, 14.8-15.7 ->
// 12.7-13.3 s at the AVX2 level). Real embeddings give the probe about 12%, and there the
// seeds cost more than they save (6.0 -> 6.8 s). The seeds hold k pairs of a float and an
// index a row, so they are left to k up to kSeedMostK.
constexpr double kSeedShare = 0.3;
constexpr std::size_t kSeedStride = 8;
constexpr std::size_t kSeedBlocks = 4 * kSeedStride;  // blocks that make seeds worth their bytes
constexpr std::size_t kSeedMostK = 64;

void seed_bounds(const KnnInput& in, const CodedBase& base, std::size_t blocks, KState& state) {
    const std::size_t n = in.nb, k = state.k;
    const auto seed = isa::choose_version(kKSeedPair, state.level);
    std::vector<Seed> heaps(n * k);
    std::vector<float> kth(n, kInfinity);
    std::vector<std::uint32_t> sizes(n, 0);
    parallel::for_chunks(blocks, 1, [&](std::size_t a0, std::size_t a1) {
        for (std::size_t a = a0; a < a1; ++a) {
            for (std::size_t s = 0; s < blocks; s += kSeedStride) seed.fn(&base, n, k, a, s, &heaps, &sizes, &kth);
        }
    });
    // The largest exact distance to a row's k candidates bounds its k-th distance, and lies
    // below their largest upper bound.
    parallel::for_chunks(n, kPairRows, [&](std::size_t i0, std::size_t i1) {
        std::vector<RowPair> pairs(k);
        std::vector<float> exact(k);
        for (std::size_t i = i0; i < i1; ++i) {
            if (sizes[i] < k) continue;
            for (std::size_t t = 0; t < k; ++t) pairs[t] = {static_cast<std::uint32_t>(i), heaps[i * k + t].second};
            exact_pair_distances(in, pairs.data(), k, exact.data(), state.level);
            kth[i] = *std::max_element(exact.begin(), exact.end());
        }
    });
    for (std::size_t i = 0; i < n; ++i) state.kth[i] = std::min(state.kth[i], kth[i]);
}

struct KScreenPair {
    template <isa::Level L>
    [[gnu::always_inline]] static void run(const KnnInput* in, const CodedBase* base, std::size_t a, std::size_t b,
                                           KState* state) {
        if (base->tails.empty()) {
            k_screen_pair<L, false>(*in, *base, a, b, *state);
        } else {
            k_screen_pair<L, true>(*in, *base, a, b, *state);
        }
    }
};

constexpr auto kKScreenPair =
    isa::versions<KScreenPair, void(const KnnInput*, const CodedBase*, std::size_t, std::size_t, KState*),
                  isa::Level::V4Vnni, isa::Level::V3Vnni, isa::Level::V3, isa::Level::Base>();

}  // namespace

void nearest_distances(const KnnInput& in, float* out, Screen screen, isa::Level level) {
    if (in.nq == 0) return;
    if (in.nb == 0) panic("nearest_distances: no base rows");
    if (in.nb > std::numeric_limits<std::uint32_t>::max()) {
        panic("nearest_distances: " + std::to_string(in.nb) + " base rows do not fit 32-bit indices");
    }
    // Integer sums stay far inside 32 bits up to this width.
    constexpr std::size_t kWidestScreen = 16384;
    // The screen pays where the byte products have instructions of their own (VNNI, AVX2).
    const bool screened = screen == Screen::always ||
                          (screen == Screen::automatic && isa::choose_version(kScreenRows, level).level != isa::Level::Base);
    progress::begin("nearest queries", in.nq);
    if ((screened || screen == Screen::projected) && in.dim <= kWidestScreen) {
        const std::optional<Projection> projection =
            screen == Screen::projected ? leading_directions(in, kTailShare, in.dim / 4, true) : automatic_directions(in);
        nearest_screened(in, out, level, projection ? &*projection : nullptr);
    } else {
        nearest_exact(in, out, level);
    }
    progress::end();
}

std::size_t screen_directions(const KnnInput& in) {
    const std::optional<Projection> projection = automatic_directions(in);
    return projection ? projection->p : 0;
}

std::size_t k_screen_directions(const KnnInput& in) {
    const std::optional<Projection> projection = pair_directions(in);
    return projection ? projection->p : 0;
}

void exact_pair_distances(const KnnInput& in, const RowPair* pairs, std::size_t count, float* out,
                          isa::Level level) {
    pair_distances(
        in, count, level,
        [&](std::size_t t) { return std::pair<std::size_t, std::size_t>(pairs[t].query, pairs[t].base); },
        [&](std::size_t t, float d) { out[t] = d; });
}

bool screened_k_nearest(const KnnInput& in, std::size_t k, float* out, Screen screen, isa::Level level, Seeds seeds) {
    const auto chosen = isa::choose_version(kKScreenPair, level);
    // Each pair's bytes multiplied once for both rows: that beats the blocked search's
    // sgemm where the bytes have products of their own (VNNI, AVX2's byte products against
    // an AVX2 sgemm: real sentence embeddings 100,000 x 384, 16.6 s against 23.0 s).
    if (screen == Screen::never || (screen == Screen::automatic && chosen.level == isa::Level::Base)) return false;
    constexpr std::size_t kWidestScreen = 16384;
    if (k == 0 || in.nq != in.nb || in.queries != in.base || k >= in.nb || in.dim > kWidestScreen) return false;
    if (in.nb > std::numeric_limits<std::uint32_t>::max()) return false;
    for (std::size_t i = 0; i < in.nb; ++i) {
        const float h = in.base_half_norms[i];
        if (!(h <= std::numeric_limits<float>::max())) return false;  // NaN or infinite
    }
    const std::size_t n = in.nb;
    const std::optional<Projection> projection = pair_directions(in);
    const CodedBase base = code_base(in, level, byte_code_limit(chosen.level), projection ? &*projection : nullptr);
    if (base.unscreened > 0) return false;
    const std::size_t blocks = (n + kPairRows - 1) / kPairRows;
    progress::begin("neighbours", blocks * (blocks + 1) / 2 + blocks);
    KState state(n, base.padded, k, level);
    // The pairs within each block first, then every pair of blocks once, in rounds whose
    // pairs share no block (the circle method on an even number of places, one of them
    // empty when the count is odd), so that a task owns its rows.
    const std::size_t places = blocks + blocks % 2;
    std::vector<std::pair<std::size_t, std::size_t>> round;
    auto run_round = [&] {
        parallel::for_chunks(round.size(), 1, [&](std::size_t t0, std::size_t t1) {
            for (std::size_t t = t0; t < t1; ++t) {
                progress::advance();
                chosen.fn(&in, &base, round[t].first, round[t].second, &state);
            }
        });
    };
    if (seeds == Seeds::always ||
        (seeds == Seeds::automatic && blocks >= kSeedBlocks && k <= kSeedMostK &&
         isa::choose_version(kKProbe, level).fn(&in, &base, k, level) > kSeedShare)) {
        seed_bounds(in, base, blocks, state);
    }
    for (std::size_t a = 0; a < blocks; ++a) round.emplace_back(a, a);
    run_round();
    for (std::size_t r = 0; r + 1 < places; ++r) {
        round.clear();
        for (std::size_t p = 0; p < places / 2; ++p) {
            const std::size_t x = p == 0 ? places - 1 : (r + p) % (places - 1);
            const std::size_t y = (r + places - 1 - p) % (places - 1);
            if (x < blocks && y < blocks) round.emplace_back(std::min(x, y), std::max(x, y));
        }
        run_round();
    }
    // Every pair is offered while a row's heap is not full, so each holds k distances.
    parallel::for_chunks(n, kPairRows, [&](std::size_t q0, std::size_t q1) {
        progress::advance();
        for (std::size_t q = q0; q < q1; ++q) {
            if (state.sizes[q] != k) panic("screened_k_nearest: a row found fewer than k rows");
            float* heap = state.heaps.data() + q * k;
            std::sort_heap(heap, heap + k);
            std::copy(heap, heap + k, out + q * k);
        }
    });
    progress::end();
    return true;
}

}  // namespace sorvela
