#include "screens/nearest.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>


#include "distance/distance_calculator.hpp"
#include "screens/bound.hpp"
#include "screens/row_code.hpp"
#include "simd/isa.hpp"
#include "simd/lanes.hpp"
#include "runtime/panic.hpp"
#include "runtime/parallel.hpp"
#include "simd/fixed_dot.hpp"
#include "runtime/progress.hpp"

namespace sorvela {

namespace {

using isa::Lanes;

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::size_t kRowsPerTask = 256;  // query rows per task of the pool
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

// d(q, b) exactly for up to 8 (query, base) pairs at once: independent fused chains.
struct Pair {
    std::uint32_t row;   // query row within the task
    std::uint32_t base;  // base row
};

// The distance of each of `count` pairs of rows (fixed_dot.hpp's S at or below `level`):
// rows(t) gives pair t's query and base rows, use(t, d) takes its distance.
template <class Rows, class Use>
[[gnu::always_inline]] inline void pair_distances(const KnnInput& in, std::size_t count, isa::Level level, Rows&& rows,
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
        for (std::size_t c = 0; c < m; ++c) {
            use(p0 + c, clamp_distance((in.base_half_norms[base[c]] - products[c]) + in.query_half_norms[query[c]]));
        }
    }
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
};

// out[q] for query rows q0 .. q1 - 1: each block of 4 W base rows (kept in cache) against
// Rows query rows at a time, each product one fused chain in index order.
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
            Sums<F> sums[Rows] = {};
            for (std::size_t i = 0; i < dim; ++i) {
                const float* column = block + i * kWidth;
                const F c0 = load_lanes<F>(column), c1 = load_lanes<F>(column + W);
                const F c2 = load_lanes<F>(column + 2 * W), c3 = load_lanes<F>(column + 3 * W);
#pragma GCC unroll 4
                for (int g = 0; g < Rows; ++g) sums[g].add(splat(x[g] + i, F{}), c0, c1, c2, c3);
            }
            for (int g = 0; g < Rows; ++g) lower(std::min(r + g, q1 - 1), h0, h1, h2, h3, sums[g]);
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
    parallel::for_chunks(in.nq, kRowsPerTask, [&](std::size_t q0, std::size_t q1) {
        progress::advance(q1 - q0);
        kernel.rows(&in, &t, q0, q1, out);
    });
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
    std::vector<std::uint8_t> codes;  // padded x groups x 4
    std::vector<float> scales;        // padded (0 for padding and unscreened rows)
    std::vector<float> alpha;         // e_b + gamma |b|, rounded up; +inf when unscreened
    std::vector<float> code_norms;    // |b~|, rounded up; +inf when unscreened
    std::vector<float> half_norms;    // padded with +inf
    std::vector<float> norms;         // |b|, rounded up; +inf when unscreened
    float gamma = 0.0f;
    std::size_t unscreened = 0;
    int limit = 127;
    int offset = 128;  // limit + 1
};

CodedBase code_base(const KnnInput& in, isa::Level level, int limit) {
    CodedBase c;
    c.limit = limit;
    c.offset = limit + 1;
    c.padded = (in.nb + kBaseRowsPerBlock - 1) / kBaseRowsPerBlock * kBaseRowsPerBlock;
    c.groups = (in.dim + 3) / 4;
    c.codes.assign(c.padded * c.groups * 4, static_cast<std::uint8_t>(c.offset));
    c.scales.assign(c.padded, 0.0f);
    c.alpha.assign(c.padded, 0.0f);
    c.code_norms.assign(c.padded, 0.0f);
    c.half_norms.assign(c.padded, kInfinity);
    c.norms.assign(c.padded, kInfinity);
    c.gamma = bound::up(bound::product_gamma(in.dim));
    const float gamma = c.gamma;
    std::vector<std::size_t> unscreened((in.nb + kBaseRowsPerBlock - 1) / kBaseRowsPerBlock, 0);
    parallel::for_chunks(in.nb, kBaseRowsPerBlock, [&](std::size_t b0, std::size_t b1) {
        std::vector<std::int8_t> code(in.dim);
        for (std::size_t b = b0; b < b1; ++b) {
            c.half_norms[b] = in.base_half_norms[b];
            std::fill(code.begin(), code.end(), std::int8_t{0});
            const CodeTerms row = code_terms(encode_row(in.base + b * in.dim, in.dim, code.data(), level, limit), in.dim);
            if (!row.screened) {
                c.alpha[b] = kInfinity;
                c.code_norms[b] = kInfinity;
                ++unscreened[b0 / kBaseRowsPerBlock];
                continue;
            }
            c.scales[b] = row.scale;
            c.alpha[b] = row.error_norm + gamma * row.norm;  // its rounding is in the slack
            c.code_norms[b] = row.code_norm;
            c.norms[b] = row.norm;
            std::uint8_t* block = c.codes.data() + (b / kBaseRowsPerBlock) * kBaseRowsPerBlock * c.groups * 4;
            const std::size_t lane = b % kBaseRowsPerBlock;
            for (std::size_t i = 0; i < in.dim; ++i) {
                block[(i / 4) * kBaseRowsPerBlock * 4 + lane * 4 + i % 4] = static_cast<std::uint8_t>(code[i] + c.offset);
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
    std::vector<std::int32_t> code_sums;
};

void code_rows(const KnnInput& in, std::size_t q0, std::size_t q1, std::size_t groups, int limit, CodedRows& c,
               isa::Level level) {
    const std::size_t rows = q1 - q0;
    const std::size_t width = groups * 4;
    c.codes.assign(rows * width, 0);
    c.scales.assign(rows, 0.0f);
    c.norms.assign(rows, kInfinity);
    c.error_norms.assign(rows, kInfinity);
    c.code_sums.assign(rows, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        std::int8_t* code = c.codes.data() + r * width;
        const CodeTerms row = code_terms(encode_row(in.queries + (q0 + r) * in.dim, in.dim, code, level, limit), in.dim);
        if (!row.screened) {
            std::fill(code, code + width, std::int8_t{0});
            continue;
        }
        c.scales[r] = row.scale;
        c.norms[r] = row.norm;
        c.error_norms[r] = row.error_norm;
        std::int32_t sum = 0;
        for (std::size_t i = 0; i < in.dim; ++i) sum += code[i];
        c.code_sums[r] = sum;
    }
}

using Ints16 = Lanes<16>::I;

// For kGroup coded query rows (g0 .. g0 + kGroup - 1 of `rows`) and the base rows j0 ..
// j1 - 1 (whole blocks): lower[g * stride + j - j0] = the lower bound of d(query, base j)
// before adding h_q, and the upper bounds (before adding h_q) handed to take(g, j, up)
// for the W base rows from j on. The bounds run in the level's own float width W.
template <isa::Level L, class Take>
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
            for (std::size_t r = 0; r < kGroup; ++r) {
                const std::size_t q = g0 + r;
                I products;
                std::memcpy(&products, reinterpret_cast<const std::int32_t*>(sums[r]) + v * W, sizeof products);
                // (c_b + offset) . c_q - offset sum(c_q) = c_b . c_q, exactly.
                const I exact = products - base.offset * rows.code_sums[q];
                const F product = __builtin_convertvector(exact, F);
                const F approx = product * (scale * rows.scales[q]);
                const F margin = alpha * rows.norms[q] + code_norm * rows.error_norms[q];
                const F m = bound::widened(approx, margin);
                const F low = h - (approx + m);
                std::memcpy(lower + r * stride + (j - j0), &low, sizeof low);
                take(r, j, h - (approx - m));
            }
        }
    }
}

// The smallest upper bound of each of the kGroup rows (before adding h_q).
template <isa::Level L>
[[gnu::always_inline]] inline void screen_group(const CodedBase& base, const CodedRows& rows, std::size_t g0,
                                                float* lower, float* upper) {
    constexpr int W = isa::float_lanes<L>;
    using F = typename Lanes<W>::F;
    F best[kGroup];
    for (auto& b : best) b = F{} + kInfinity;
    screen_group<L>(base, rows, g0, 0, base.padded, lower, base.padded,
                    [&](std::size_t r, std::size_t, F up) { best[r] = up < best[r] ? up : best[r]; });
    for (std::size_t r = 0; r < kGroup; ++r) upper[r] = smallest_lane<W>(best[r]);
}

// visit(j, bound) for the rows j < count whose lower bound clamp(lower[j] + h) does not
// exceed `limit`.
template <int W, class Visit>
[[gnu::always_inline]] inline void for_candidates(const float* lower, std::size_t count, float h, float limit,
                                                  Visit&& visit) {
    using F = typename Lanes<W>::F;
    std::size_t j = 0;
    for (; j + W <= count; j += W) {
        const F v = clamp_lanes(load_lanes<F>(lower + j) + h);
        for_set_lanes<W>(v <= limit, [&](int l) { visit(j + static_cast<std::size_t>(l), v[l]); });
    }
    for (; j < count; ++j) {
        const float v = clamp_distance(lower[j] + h);
        if (v <= limit) visit(j, v);
    }
}

// The base rows j whose lower bound clamp(lower[j] + h) does not exceed `limit`.
template <int W>
[[gnu::always_inline]] inline void collect_candidates(const float* lower, std::size_t nb, float h, float limit,
                                                      std::vector<std::uint32_t>& out) {
    out.clear();
    for_candidates<W>(lower, nb, h, limit, [&](std::size_t j, float) { out.push_back(static_cast<std::uint32_t>(j)); });
}

// x . y in any order (W lanes), within gamma |x| |y| of the exact product like S.
template <int W>
[[gnu::always_inline]] inline float quick_dot(const float* x, const float* y, std::size_t dim) {
    using F = typename Lanes<W>::F;
    F acc0 = {}, acc1 = {};
    std::size_t i = 0;
    for (; i + 2 * W <= dim; i += 2 * W) {
        acc0 += load_lanes<F>(x + i) * load_lanes<F>(y + i);
        acc1 += load_lanes<F>(x + i + W) * load_lanes<F>(y + i + W);
    }
    for (; i + W <= dim; i += W) acc0 += load_lanes<F>(x + i) * load_lanes<F>(y + i);
    const F acc = acc0 + acc1;
    float sum = 0.0f;
    for (int l = 0; l < W; ++l) sum += acc[l];
    for (; i < dim; ++i) sum += x[i] * y[i];
    return sum;
}

// The candidates of query row q narrowed with quick products: S and the quick product Q
// are both within gamma |q| |b| of the exact product, so |S - Q| <= 2 gamma |q| |b|, and
// the same argument as for the codes leaves the rows whose lower bound does not exceed
// the smallest upper bound. These are appended to `pairs` for the exact products.
template <int W>
[[gnu::always_inline]] inline void narrow_candidates(const KnnInput& in, const CodedBase& base, std::size_t q,
                                                     float norm_q, std::uint32_t row,
                                                     const std::vector<std::uint32_t>& candidates,
                                                     std::vector<float>& scratch, std::vector<Pair>& pairs) {
    const float* x = in.queries + q * in.dim;
    const float h = in.query_half_norms[q];
    const float twice_gamma = 2.0f * base.gamma;
    scratch.resize(candidates.size());
    float limit = kInfinity;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const std::uint32_t j = candidates[c];
        const float approx = quick_dot<W>(x, in.base + static_cast<std::size_t>(j) * in.dim, in.dim);
        const float margin = twice_gamma * base.norms[j] * norm_q;
        const float m = bound::widened(approx, margin);
        // A NaN bound (a row without one) must not become the clamp's +0.0.
        const float up = (base.half_norms[j] - (approx - m)) + h;
        if (up == up) limit = std::min(limit, clamp_distance(up));
        scratch[c] = clamp_distance((base.half_norms[j] - (approx + m)) + h);
    }
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        // NaN bounds (rows that cannot be bounded) compare false: kept.
        if (!(scratch[c] > limit)) pairs.push_back({row, candidates[c]});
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
        const std::size_t rows = q1 - q0;
        std::vector<float> lower(kGroup * base.padded);
        std::vector<float> best(rows, kInfinity);
        std::vector<std::uint32_t> candidates;
        std::vector<float> scratch;
        std::vector<Pair> pairs;
        for (std::size_t g0 = 0; g0 < rows; g0 += kGroup) {
            float upper[kGroup];
            screen_group<L>(base, coded, g0, lower.data(), upper);
            for (std::size_t r = 0; r < kGroup && g0 + r < rows; ++r) {
                const std::size_t q = q0 + g0 + r;
                const float h = in.query_half_norms[q];
                // A NaN half norm puts every distance at +0.0, without a product.
                if (h != h) {
                    best[g0 + r] = 0.0f;
                    continue;
                }
                collect_candidates<isa::float_lanes<L>>(lower.data() + r * base.padded, in.nb, h, clamp_distance(upper[r] + h),
                                   candidates);
                narrow_candidates<isa::float_lanes<L>>(in, base, q, coded.norms[g0 + r], static_cast<std::uint32_t>(g0 + r), candidates,
                                  scratch, pairs);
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
                  isa::Level::V4Vnni, isa::Level::V3, isa::Level::Base>();

void nearest_screened(const KnnInput& in, float* out, isa::Level level) {
    const auto chosen = isa::choose_version(kScreenRows, level);
    const ScreenRowsFn screen_rows = chosen.fn;
    const CodedBase base = code_base(in, level, byte_code_limit(chosen.level));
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
        code_rows(in, q0, q1, base.groups, base.limit, coded, level);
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
        // Pad to whole groups with copies of the last row (their results are dropped).
        const std::size_t padded_rows = (rows + kGroup - 1) / kGroup * kGroup;
        for (std::size_t r = rows; r < padded_rows; ++r) {
            const std::size_t width = base.groups * 4;
            coded.codes.insert(coded.codes.end(), coded.codes.end() - static_cast<std::ptrdiff_t>(width),
                               coded.codes.end());
            coded.scales.push_back(coded.scales.back());
            coded.norms.push_back(coded.norms.back());
            coded.error_norms.push_back(coded.error_norms.back());
            coded.code_sums.push_back(coded.code_sums.back());
        }
        screen_rows(&in, &base, &coded, q0, q1, out, level);
    });
}

// --- the k nearest rows of the same set, screened --------------------------------

// The k smallest upper bounds seen so far of one row, as a max-heap; `kth` the largest of
// them once there are k (+inf before).
struct KSmallest {
    std::vector<float> heap;
    float kth = kInfinity;

    void reset(std::size_t k) {
        heap.clear();
        heap.reserve(k);
        kth = kInfinity;
    }
    void take(float v, std::size_t k) {
        if (heap.size() < k) {
            heap.push_back(v);
            std::push_heap(heap.begin(), heap.end());
        } else if (v < heap.front()) {
            std::pop_heap(heap.begin(), heap.end());
            heap.back() = v;
            std::push_heap(heap.begin(), heap.end());
        } else {
            return;
        }
        if (heap.size() == k) kth = heap.front();
    }
};

// A base row the k-nearest screen found for a row: its index and its lower bound.
struct Found {
    std::uint32_t base;
    float lower;
};

// Base rows per chunk of the k-nearest screen: about 1 MiB of codes, which stay in cache
// while every group of the task's rows passes over them.
std::size_t chunk_rows(const CodedBase& base) {
    const std::size_t rows = (std::size_t{1} << 20) / (base.groups * 4) / kBaseRowsPerBlock * kBaseRowsPerBlock;
    return std::max(rows, kBaseRowsPerBlock);
}

// Rows q0 .. q1 - 1 of the set against all of it (codes in `coded`, padded to whole
// groups): out (rows x k) the k smallest distances to the other rows, ascending. T, the
// k-th smallest upper bound over the other rows, is at least the k-th smallest distance;
// a row whose lower bound exceeds T is farther than that, and every other row gets the
// exact distance. The base is taken a chunk at a time for all of the task's rows: a row
// keeps the rows of a chunk whose lower bound does not exceed the T of the chunks so far
// (never below the final one), and the final T sorts them at the end.
struct KScreenRows {
    template <isa::Level L>
    [[gnu::always_inline]] static void run(const KnnInput* in_, const CodedBase* base_, const CodedRows* coded_,
                                           std::size_t q0, std::size_t q1, std::size_t k, float* out,
                                           isa::Level level) {
        constexpr int W = isa::float_lanes<L>;
        using F = typename Lanes<W>::F;
        const KnnInput& in = *in_;
        const CodedBase& base = *base_;
        const CodedRows& coded = *coded_;
        const std::size_t rows = q1 - q0;
        const std::size_t padded_rows = (rows + kGroup - 1) / kGroup * kGroup;
        const std::size_t chunk = chunk_rows(base);
        std::vector<float> lower(kGroup * chunk);
        std::vector<KSmallest> upper(padded_rows);
        for (auto& u : upper) u.reset(k);
        std::vector<std::vector<Found>> found(rows);
        for (std::size_t c0 = 0; c0 < base.padded; c0 += chunk) {
            const std::size_t c1 = std::min(c0 + chunk, base.padded);
            const std::size_t real = std::min(c1, in.nb) - c0;  // rows of the chunk that are not padding
            for (std::size_t g0 = 0; g0 < rows; g0 += kGroup) {
                screen_group<L>(base, coded, g0, c0, c1, lower.data(), chunk, [&](std::size_t r, std::size_t j, F up) {
                    KSmallest& u = upper[g0 + r];
                    const std::size_t own = q0 + g0 + r;
                    for_set_lanes<W>(up < u.kth, [&](int l) {
                        if (j + static_cast<std::size_t>(l) != own) u.take(up[l], k);
                    });
                });
                for (std::size_t r = 0; r < kGroup && g0 + r < rows; ++r) {
                    const std::size_t q = q0 + g0 + r;
                    const float h = in.query_half_norms[q];
                    std::vector<Found>& mine = found[g0 + r];
                    for_candidates<W>(lower.data() + r * chunk, real, h, clamp_distance(upper[g0 + r].kth + h),
                                      [&](std::size_t j, float bound) {
                                          if (c0 + j != q) mine.push_back({static_cast<std::uint32_t>(c0 + j), bound});
                                      });
                }
            }
        }
        std::vector<Pair> pairs;
        std::vector<std::size_t> first(rows + 1, 0);  // each row's pairs: first[r] .. first[r + 1] - 1
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t q = q0 + r;
            const float limit = clamp_distance(upper[r].kth + in.query_half_norms[q]);
            std::size_t taken = 0;
            for (const Found& f : found[r]) {
                if (f.lower <= limit) {
                    pairs.push_back({static_cast<std::uint32_t>(r), f.base});
                    ++taken;
                }
            }
            // At least k rows have their upper bound, and so their lower bound, at or below
            // T; should rounding ever leave fewer, the row takes every other row.
            if (taken < k) {
                pairs.resize(pairs.size() - taken);
                for (std::size_t j = 0; j < in.nb; ++j) {
                    if (j != q) pairs.push_back({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(j)});
                }
            }
            first[r + 1] = pairs.size();
        }
        std::vector<float> distances(pairs.size());
        pair_distances(
            in, pairs.size(), level,
            [&](std::size_t t) { return std::pair<std::size_t, std::size_t>(q0 + pairs[t].row, pairs[t].base); },
            [&](std::size_t t, float d) { distances[t] = d; });
        for (std::size_t r = 0; r < rows; ++r) {
            const auto begin = distances.begin() + static_cast<std::ptrdiff_t>(first[r]);
            const auto end = distances.begin() + static_cast<std::ptrdiff_t>(first[r + 1]);
            std::partial_sort(begin, begin + static_cast<std::ptrdiff_t>(k), end);
            std::copy(begin, begin + static_cast<std::ptrdiff_t>(k), out + (q0 + r) * k);
        }
    }
};

constexpr auto kKScreenRows =
    isa::versions<KScreenRows,
                  void(const KnnInput*, const CodedBase*, const CodedRows*, std::size_t, std::size_t, std::size_t,
                       float*, isa::Level),
                  isa::Level::V4Vnni, isa::Level::V3, isa::Level::Base>();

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
    if (screened && in.dim <= kWidestScreen) {
        nearest_screened(in, out, level);
    } else {
        nearest_exact(in, out, level);
    }
    progress::end();
}

void exact_pair_distances(const KnnInput& in, const RowPair* pairs, std::size_t count, float* out,
                          isa::Level level) {
    pair_distances(
        in, count, level,
        [&](std::size_t t) { return std::pair<std::size_t, std::size_t>(pairs[t].query, pairs[t].base); },
        [&](std::size_t t, float d) { out[t] = d; });
}

bool screened_k_nearest(const KnnInput& in, std::size_t k, float* out, Screen screen, isa::Level level) {
    const auto chosen = isa::choose_version(kKScreenRows, level);
    // Each pair's bytes multiplied once per side: that beats the blocked search's sgemm where
    // VNNI multiplies the bytes, not with AVX2's byte products.
    if (screen == Screen::never || (screen == Screen::automatic && chosen.level != isa::Level::V4Vnni)) return false;
    constexpr std::size_t kWidestScreen = 16384;
    if (k == 0 || in.nq != in.nb || in.queries != in.base || k >= in.nb || in.dim > kWidestScreen) return false;
    if (in.nb > std::numeric_limits<std::uint32_t>::max()) return false;
    for (std::size_t i = 0; i < in.nb; ++i) {
        const float h = in.base_half_norms[i];
        if (!(h <= std::numeric_limits<float>::max())) return false;  // NaN or infinite
    }
    const CodedBase base = code_base(in, level, byte_code_limit(chosen.level));
    if (base.unscreened > 0) return false;
    progress::begin("neighbours", in.nq);
    parallel::for_chunks(in.nq, kRowsPerTask, [&](std::size_t q0, std::size_t q1) {
        progress::advance(q1 - q0);
        CodedRows coded;
        code_rows(in, q0, q1, base.groups, base.limit, coded, level);
        const std::size_t width = base.groups * 4;
        for (std::size_t r = q1 - q0; r % kGroup != 0; ++r) {  // whole groups: copies of the last row
            coded.codes.insert(coded.codes.end(), coded.codes.end() - static_cast<std::ptrdiff_t>(width),
                               coded.codes.end());
            coded.scales.push_back(coded.scales.back());
            coded.norms.push_back(coded.norms.back());
            coded.error_norms.push_back(coded.error_norms.back());
            coded.code_sums.push_back(coded.code_sums.back());
        }
        chosen.fn(&in, &base, &coded, q0, q1, k, out, level);
    });
    progress::end();
    return true;
}

}  // namespace sorvela
