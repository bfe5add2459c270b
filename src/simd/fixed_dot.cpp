/*
 * Computes fixed-order fused dot products for many row pairs at once, with one SIMD lane carrying
 * each pair's chain. The public functions pick a compiled version through isa::choose; the batch
 * kernels pass their form to dots_at, which cuts the pairs into batches for transposed_dots or, at
 * the base level, for the scalar chains. transposed_dots turns eight rows' columns into vectors
 * with transpose8, so no chain's order changes. half_squared_norms runs the squares form over
 * chunks of rows on the pool, then halves each result.
 */
#include "simd/fixed_dot.hpp"

#include <algorithm>
#include <cstring>

#include "simd/isa.hpp"
#include "simd/lanes.hpp"
#include "runtime/parallel.hpp"

namespace sorvela {

namespace {

constexpr int kChains = 8;
constexpr std::size_t kRowsPerChunk = 1024;

using F8 = isa::Lanes<8>::F;

// Element e of eight rows at column i, as vector o[e] (lane c: rows[c][i + e]).
[[gnu::always_inline]] inline void transpose8(const float* const* rows, std::size_t i, F8* o) {
    F8 r[8];
    for (int c = 0; c < 8; ++c) r[c] = load_lanes<F8>(rows[c] + i);
    F8 s[8];
    for (int q = 0; q < 2; ++q) {  // rows 4q .. 4q + 3
        // Interleaves two rows within each 128-bit half: for q = 0, t0 holds elements 0, 1, 4 and
        // 5 of rows 0 and 1, alternating by row. The next shuffles join row pairs, so s[0] holds
        // element 0 of rows 0 to 3, then element 4 of the same rows.
        const F8 t0 = __builtin_shufflevector(r[4 * q], r[4 * q + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        const F8 t1 = __builtin_shufflevector(r[4 * q], r[4 * q + 1], 2, 10, 3, 11, 6, 14, 7, 15);
        const F8 t2 = __builtin_shufflevector(r[4 * q + 2], r[4 * q + 3], 0, 8, 1, 9, 4, 12, 5, 13);
        const F8 t3 = __builtin_shufflevector(r[4 * q + 2], r[4 * q + 3], 2, 10, 3, 11, 6, 14, 7, 15);
        s[4 * q] = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);      // elements 0 and 4
        s[4 * q + 1] = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);  // 1 and 5
        s[4 * q + 2] = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);    // 2 and 6
        s[4 * q + 3] = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);  // 3 and 7
    }
    for (int e = 0; e < 4; ++e) {
        // Low halves join into elements 0 to 3 and high halves into 4 to 7, with rows 0 to 3 in
        // the low lanes and rows 4 to 7 above.
        o[e] = __builtin_shufflevector(s[e], s[4 + e], 0, 1, 2, 3, 8, 9, 10, 11);
        o[e + 4] = __builtin_shufflevector(s[e], s[4 + e], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// S(x[t], y[t]) for Groups groups of eight pairs, one lane a pair: the same fused chain in
// index order as fixed_dot_chains, lane by lane. Eight columns at a time are transposed
// so that each lane reads its own rows; the groups' chains interleave to hide the
// latency of the multiply-adds. Pairs are x[t] with y[t] (pairs), one row x[0] with
// every y[t] (one_row), or every y[t] with itself (squares, half norms).
enum class Form { pairs, one_row, squares };

template <int Groups, Form kForm>
[[gnu::always_inline]] inline void transposed_dots(const float* const* x, const float* const* y, std::size_t dim,
                                                   float* out) {
    F8 acc[Groups] = {};
    std::size_t i = 0;
    for (; i + 8 <= dim; i += 8) {
        // Within a group the steps over e must stay in ascending order, because each rounding
        // depends on the accumulator before it.
        for (int g = 0; g < Groups; ++g) {
            F8 oy[8];
            transpose8(y + 8 * g, i, oy);
            if constexpr (kForm == Form::squares) {
                for (int e = 0; e < 8; ++e) acc[g] = fma_lanes(oy[e], oy[e], acc[g]);
            } else if constexpr (kForm == Form::one_row) {
                for (int e = 0; e < 8; ++e) acc[g] = fma_lanes(splat(x[0] + i + e, F8{}), oy[e], acc[g]);
            } else {
                F8 ox[8];
                transpose8(x + 8 * g, i, ox);
                for (int e = 0; e < 8; ++e) acc[g] = fma_lanes(ox[e], oy[e], acc[g]);
            }
        }
    }
    // The last dim % 8 columns are gathered one at a time: dim = 19 runs two transposed blocks,
    // then columns 16 to 18. This loop reads x in every form, so x must hold a valid row for each
    // lane even for one_row and squares.
    for (; i < dim; ++i) {
        for (int g = 0; g < Groups; ++g) {
            F8 vx, vy;
            for (int c = 0; c < 8; ++c) vx[c] = x[8 * g + c][i], vy[c] = y[8 * g + c][i];
            acc[g] = fma_lanes(vx, vy, acc[g]);
        }
    }
    for (int g = 0; g < Groups; ++g) std::memcpy(out + 8 * g, &acc[g], sizeof(F8));
}

// out[t] = S(x[t], y[t]) for t < count; partial groups repeat their last pair. The base
// level (no fused multiply-add instruction) keeps eight scalar chains.
template <isa::Level L, Form kForm>
[[gnu::always_inline]] inline void dots_at(const float* const* x, const float* const* y, std::size_t count,
                                           std::size_t dim, float* out) {
    constexpr int kGroups = L == isa::Level::Base ? 1 : 4;
    constexpr std::size_t kPairs = 8 * kGroups;
    for (std::size_t t0 = 0; t0 < count; t0 += kPairs) {
        // m is at least 1, so m - 1 cannot wrap. With 32 pairs a batch and count = 35, the second
        // batch has m = 3: slots 3 to 31 repeat pair 34, and the copy below drops their results.
        const std::size_t m = std::min(kPairs, count - t0);
        const float* xs[kPairs];
        const float* ys[kPairs];
        for (std::size_t c = 0; c < kPairs; ++c) {
            // The caller passes a single x row for one_row, so x[t0 + c] would read past it; all
            // slots point at x[0] instead.
            xs[c] = kForm == Form::one_row ? x[0] : x[t0 + std::min(c, m - 1)];
            ys[c] = y[t0 + std::min(c, m - 1)];
        }
        float dots[kPairs];
        if constexpr (L == isa::Level::Base) {
            fixed_dot_chains<kChains>(xs, ys, dim, dots);
        } else if (m <= 8) {
            transposed_dots<1, kForm>(xs, ys, dim, dots);
        } else if (m <= 16) {
            transposed_dots<2, kForm>(xs, ys, dim, dots);
        } else {
            transposed_dots<4, kForm>(xs, ys, dim, dots);
        }
        std::copy(dots, dots + m, out + t0);
    }
}

struct Dots {
    template <isa::Level L>
    [[gnu::always_inline]] static void run(const float* const* x, const float* const* y, std::size_t count,
                                           std::size_t dim, float* out) {
        dots_at<L, Form::pairs>(x, y, count, dim, out);
    }
};

struct OneRow {
    template <isa::Level L>
    [[gnu::always_inline]] static void run(const float* const* x, const float* const* y, std::size_t count,
                                           std::size_t dim, float* out) {
        dots_at<L, Form::one_row>(x, y, count, dim, out);
    }
};

struct Squares {
    template <isa::Level L>
    [[gnu::always_inline]] static void run(const float* const* x, const float* const* y, std::size_t count,
                                           std::size_t dim, float* out) {
        dots_at<L, Form::squares>(x, y, count, dim, out);
    }
};

// The level does not change the arithmetic: it only sets which instructions the inlined std::fma
// may compile to.
struct Dot {
    template <isa::Level>
    [[gnu::always_inline]] static float run(const float* x, const float* y, std::size_t dim) {
        float out;
        fixed_dot_chains<1>(&x, &y, dim, &out);
        return out;
    }
};

// With no V4 version listed, choose settles on V3 on AVX-512 processors too, unless level or the
// cap is lower.
constexpr auto kDots =
    isa::versions<Dots, void(const float* const*, const float* const*, std::size_t, std::size_t, float*),
                  isa::Level::V3, isa::Level::Base>();
constexpr auto kOneRows =
    isa::versions<OneRow, void(const float* const*, const float* const*, std::size_t, std::size_t, float*),
                  isa::Level::V3, isa::Level::Base>();
constexpr auto kSquares =
    isa::versions<Squares, void(const float* const*, const float* const*, std::size_t, std::size_t, float*),
                  isa::Level::V3, isa::Level::Base>();
constexpr auto kDot =
    isa::versions<Dot, float(const float*, const float*, std::size_t), isa::Level::V3, isa::Level::Base>();

}  // namespace

float fixed_dot(const float* x, const float* y, std::size_t dim, isa::Level level) {
    return isa::choose(kDot, level)(x, y, dim);
}

void fixed_dots(const float* const* x, const float* const* y, std::size_t count, std::size_t dim, float* out,
                isa::Level level) {
    isa::choose(kDots, level)(x, y, count, dim, out);
}

void fixed_dots_from(const float* x, const float* const* rows, std::size_t count, std::size_t dim, float* out,
                     isa::Level level) {
    // &x makes x a one-entry row list, which suffices because one_row reads only entry 0.
    isa::choose(kOneRows, level)(&x, rows, count, dim, out);
}

void half_squared_norms(const float* x, std::size_t n, std::size_t dim, float* out, isa::Level level) {
    const auto squares = isa::choose(kSquares, level);
    parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        // Holds one pointer per row of the chunk, so a chunk must not exceed kRowsPerChunk rows.
        const float* rows[kRowsPerChunk] = {};
        for (std::size_t i = begin; i < end; ++i) rows[i - begin] = x + i * dim;
        // Both arguments must be the same rows: the transposed part squares y alone, while the
        // column tail multiplies x by y.
        squares(rows, rows, end - begin, dim, out + begin);
        for (std::size_t i = begin; i < end; ++i) out[i] = 0.5f * out[i];
    });
}

std::vector<float> half_squared_norms(const float* x, std::size_t n, std::size_t dim) {
    std::vector<float> out(n);
    half_squared_norms(x, n, dim, out.data());
    return out;
}

}  // namespace sorvela
