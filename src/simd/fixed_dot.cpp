#include "simd/fixed_dot.hpp"

#include <algorithm>
#include <cstring>

#include "simd/isa.hpp"
#include "simd/lanes.hpp"
#include "runtime/parallel.hpp"

namespace sorvela {

namespace {

constexpr std::size_t kRowsPerChunk = 1024;

// Pairs are x[t] with y[t] (pairs), one row x[0] with every y[t] (one_row), or every y[t]
// with itself (squares, half norms).
enum class Form { pairs, one_row, squares };

// S's tree on the sixteen chains of one pair, held as 16 / W vectors of W lanes: chain l
// plus chain l + 8, those four on, two on, and the last two, in lanes.
template <int W>
[[gnu::always_inline]] inline float chain_tree(const typename isa::Lanes<W>::F* parts) {
    typedef float F8 __attribute__((vector_size(32)));
    typedef float F4 __attribute__((vector_size(16)));
    F4 v4;
    if constexpr (W == 16) {
        const F8 v8 = __builtin_shufflevector(parts[0], parts[0], 0, 1, 2, 3, 4, 5, 6, 7) +
                      __builtin_shufflevector(parts[0], parts[0], 8, 9, 10, 11, 12, 13, 14, 15);
        v4 = __builtin_shufflevector(v8, v8, 0, 1, 2, 3) + __builtin_shufflevector(v8, v8, 4, 5, 6, 7);
    } else if constexpr (W == 8) {
        const F8 v8 = parts[0] + parts[1];
        v4 = __builtin_shufflevector(v8, v8, 0, 1, 2, 3) + __builtin_shufflevector(v8, v8, 4, 5, 6, 7);
    } else {
        v4 = (parts[0] + parts[2]) + (parts[1] + parts[3]);  // chains 0-3 + 8-11, 4-7 + 12-15
    }
    return (v4[0] + v4[2]) + (v4[1] + v4[3]);
}

// One group of sixteen elements from i on into every pair's chains.
template <int W, int Pairs, Form kForm>
[[gnu::always_inline]] inline void chain_step(typename isa::Lanes<W>::F (&acc)[Pairs][kDotChains / W],
                                              const float* const* x, const float* const* y, std::size_t i) {
    using F = typename isa::Lanes<W>::F;
    for (std::size_t p = 0; p < kDotChains / W; ++p) {
        const std::size_t at = i + p * W;
        F shared{};
        if constexpr (kForm == Form::one_row) shared = load_lanes<F>(x[0] + at);
        for (int c = 0; c < Pairs; ++c) {
            const F b = load_lanes<F>(y[c] + at);
            F a = b;
            if constexpr (kForm == Form::one_row) a = shared;
            if constexpr (kForm == Form::pairs) a = load_lanes<F>(x[c] + at);
            acc[c][p] = fma_lanes(a, b, acc[c][p]);
        }
    }
}

// S for Pairs pairs at once: S's chains are the lanes of 16 / W vectors of W lanes a pair,
// so both rows of a pair are read in order, a vector at a time; the pairs' chains
// interleave to hide the latency of the multiply-adds. A last, partial group of sixteen
// elements is read from copies padded with zeros (which add +0.0 to a chain: nothing).
template <int W, int Pairs, Form kForm>
[[gnu::always_inline]] inline void chained_dots(const float* const* x, const float* const* y, std::size_t dim,
                                                float* out) {
    using F = typename isa::Lanes<W>::F;
    F acc[Pairs][kDotChains / W] = {};
    const std::size_t whole = dim / kDotChains * kDotChains;
    for (std::size_t i = 0; i < whole; i += kDotChains) chain_step<W, Pairs, kForm>(acc, x, y, i);
    if (whole < dim) {
        const std::size_t rest = dim - whole;
        float xt[Pairs][kDotChains] = {}, yt[Pairs][kDotChains] = {};
        const float* xs[Pairs];
        const float* ys[Pairs];
        for (int c = 0; c < Pairs; ++c) {  // x[0] alone for one row, nothing of x for squares
            if (kForm == Form::pairs || (kForm == Form::one_row && c == 0)) {
                std::memcpy(xt[c], x[c] + whole, rest * sizeof(float));
            }
            std::memcpy(yt[c], y[c] + whole, rest * sizeof(float));
            xs[c] = xt[c];
            ys[c] = yt[c];
        }
        chain_step<W, Pairs, kForm>(acc, xs, ys, 0);
    }
    for (int c = 0; c < Pairs; ++c) out[c] = chain_tree<W>(acc[c]);
}

// out[t] = S(x[t], y[t]) for t < count, in groups of the level's number of pairs; a
// partial group repeats its last pair.
template <isa::Level L, Form kForm>
[[gnu::always_inline]] inline void dots_at(const float* const* x, const float* const* y, std::size_t count,
                                           std::size_t dim, float* out) {
    constexpr int W = isa::float_lanes<L>;
    constexpr std::size_t kPairs = W == 4 ? 2 : 4;
    for (std::size_t t0 = 0; t0 < count; t0 += kPairs) {
        const std::size_t m = std::min(kPairs, count - t0);
        // The next group's rows are fetched meanwhile: rows at random addresses come from
        // memory or the last-level cache, and the loads would otherwise wait for them.
        for (std::size_t t = t0 + kPairs; t < std::min(count, t0 + 2 * kPairs); ++t) {
            for (std::size_t b = 0; b < dim; b += 16) {
                __builtin_prefetch(y[t] + b);
                if constexpr (kForm == Form::pairs) __builtin_prefetch(x[t] + b);
            }
        }
        const float* xs[kPairs];
        const float* ys[kPairs];
        for (std::size_t c = 0; c < kPairs; ++c) {
            xs[c] = kForm == Form::one_row ? x[0] : x[t0 + std::min(c, m - 1)];
            ys[c] = y[t0 + std::min(c, m - 1)];
        }
        float dots[kPairs];
        chained_dots<W, static_cast<int>(kPairs), kForm>(xs, ys, dim, dots);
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

struct Dot {
    template <isa::Level L>
    [[gnu::always_inline]] static float run(const float* x, const float* y, std::size_t dim) {
        float out;
        chained_dots<isa::float_lanes<L>, 1, Form::pairs>(&x, &y, dim, &out);
        return out;
    }
};

using isa::Level;
using DotsFn = void(const float* const*, const float* const*, std::size_t, std::size_t, float*);
constexpr auto kDots = isa::versions<Dots, DotsFn, Level::V4, Level::V3, Level::Base>();
constexpr auto kOneRows = isa::versions<OneRow, DotsFn, Level::V4, Level::V3, Level::Base>();
constexpr auto kSquares = isa::versions<Squares, DotsFn, Level::V4, Level::V3, Level::Base>();
constexpr auto kDot =
    isa::versions<Dot, float(const float*, const float*, std::size_t), Level::V4, Level::V3, Level::Base>();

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
