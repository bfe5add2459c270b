/*
 * Scores a block of candidates: logarithms of clamped potentials, times a strength, are added into
 * the caller's accumulator, which can then be searched for its largest value and that value's
 * first position. The vector passes are templates over a lane count W. Small structs expose them
 * per instruction-set level, tables built from those structs hold the versions, and the public
 * functions pick one entry and call it. Nothing is kept between calls, so the accumulator carries
 * the whole state.
 */
#include "selection/selection_kernels.hpp"

#include <cstring>
#include <limits>

#include "simd/isa.hpp"
#include "selection/potentials.hpp"
#include "selection/vector_math.hpp"

namespace sorvela::kernels {

namespace {

using isa::Lanes;

// The potential whose logarithm a term takes (a NaN one takes the floor), one element at
// a time or in lanes.
template <class F>
[[gnu::always_inline]] inline F clamped(F b, float shift) {
    const F p = b + shift;
    // A comparison with NaN is false, so NaN lands on the floor along with small and negative
    // values: b = -3 with shift 1 gives -2, hence 1e-8. The result is therefore positive and
    // normal, as the logarithm requires. Adding to F{} spreads the constant over all lanes and
    // also works for a plain float.
    return p > POTENTIAL_FLOOR ? p : F{} + POTENTIAL_FLOOR;
}

template <int W>
[[gnu::always_inline]] inline void add_log_terms_lanes(float* acc, const float* base, float shift, std::size_t n,
                                                       float strength) {
    using F = typename Lanes<W>::F;
    auto step = [&](float* a_ptr, const float* b_ptr) {
        F a, b;
        // Copying through memcpy lets both pointers have any float alignment.
        std::memcpy(&a, a_ptr, sizeof a);
        std::memcpy(&b, b_ptr, sizeof b);
        const F p = clamped(b, shift);
        // Product and sum must round separately; fusing them would change the bits on levels that
        // have fused multiply-add.
        a = a + log_normal_positive_lanes<F, typename Lanes<W>::I, typename Lanes<W>::U>(p) * strength;
        std::memcpy(a_ptr, &a, sizeof a);
    };
    std::size_t i = 0;
    for (; i + W <= n; i += W) step(acc + i, base + i);
    // With n = 10 and W = 4 the loop stops at i = 8 and two elements remain. Only those two are
    // copied back, so nothing past n is read or written.
    if (i < n) {  // the tail goes through the same lanes, padded
        float a[W] = {};
        float b[W];
        for (int j = 0; j < W; ++j) b[j] = 1.0f;
        std::memcpy(a, acc + i, (n - i) * sizeof(float));
        std::memcpy(b, base + i, (n - i) * sizeof(float));
        step(a, b);
        std::memcpy(acc + i, a, (n - i) * sizeof(float));
    }
}

template <int W>
[[gnu::always_inline]] inline Extremes clamped_extremes_lanes(const float* base, float shift, std::size_t n) {
    using F = typename Lanes<W>::F;
    constexpr float inf = std::numeric_limits<float>::infinity();
    F low = F{} + inf;
    F high = F{} - inf;
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        F b;
        std::memcpy(&b, base + i, sizeof b);
        const F p = clamped(b, shift);
        low = p < low ? p : low;
        high = p > high ? p : high;
    }
    Extremes out{inf, -inf};
    // When n < W no vector was read, and the lanes still hold the infinities, which leave the
    // result unchanged.
    for (int j = 0; j < W; ++j) {
        out.low = low[j] < out.low ? low[j] : out.low;
        out.high = high[j] > out.high ? high[j] : out.high;
    }
    for (; i < n; ++i) {
        const float p = clamped(base[i], shift);
        out.low = p < out.low ? p : out.low;
        out.high = p > out.high ? p : out.high;
    }
    return out;
}

template <int W>
[[gnu::always_inline]] inline BlockMax block_max_lanes(const float* acc, std::size_t n) {
    using F = typename Lanes<W>::F;
    using I = typename Lanes<W>::I;
    F best = F{} - std::numeric_limits<float>::infinity();
    // NaN never wins the comparison below, so it would vanish from the maximum; this mask records
    // it, since v != v sets a lane's bits only for NaN, and the OR keeps them set.
    I nan = I{};
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        F v;
        std::memcpy(&v, acc + i, sizeof v);
        best = v > best ? v : best;
        nan |= v != v;
    }
    BlockMax out{-std::numeric_limits<float>::infinity(), false};
    for (int j = 0; j < W; ++j) {
        out.value = best[j] > out.value ? best[j] : out.value;
        out.has_nan = out.has_nan || nan[j] != 0;
    }
    for (; i < n; ++i) {
        const float v = acc[i];
        out.value = v > out.value ? v : out.value;
        out.has_nan = out.has_nan || v != v;
    }
    return out;
}

struct LogTerms {
    template <isa::Level L>
    [[gnu::always_inline]] static void run(float* acc, const float* base, float shift, std::size_t n,
                                           float strength) {
        add_log_terms_lanes<isa::float_lanes<L>>(acc, base, shift, n, strength);
    }
};

struct ClampedExtremes {
    template <isa::Level L>
    [[gnu::always_inline]] static Extremes run(const float* base, float shift, std::size_t n) {
        return clamped_extremes_lanes<isa::float_lanes<L>>(base, shift, n);
    }
};

struct BlockMaxOf {
    template <isa::Level L>
    [[gnu::always_inline]] static BlockMax run(const float* acc, std::size_t n) {
        return block_max_lanes<isa::float_lanes<L>>(acc, n);
    }
};

using isa::Level;
constexpr auto kAddLogTerms =
    isa::versions<LogTerms, void(float*, const float*, float, std::size_t, float), Level::V4, Level::V3, Level::Base>();
constexpr auto kClampedExtremes = isa::versions<ClampedExtremes, Extremes(const float*, float, std::size_t), Level::V4,
                                                Level::V3, Level::Base>();
constexpr auto kBlockMax = isa::versions<BlockMaxOf, BlockMax(const float*, std::size_t), Level::V4, Level::V3, Level::Base>();

}  // namespace

void add_log_terms(float* acc, const float* base, float shift, std::size_t n, float strength, isa::Level level) {
    isa::choose(kAddLogTerms, level)(acc, base, shift, n, strength);
}

Extremes clamped_extremes(const float* base, float shift, std::size_t n, isa::Level level) {
    return isa::choose(kClampedExtremes, level)(base, shift, n);
}

// Takes a potential with its shift already added. One element goes through the padded tail of the
// block pass, so the term has the bits a block would add.
float log_term(float potential, float strength) {
    float acc = 0.0f;
    LogTerms::run<isa::Level::Base>(&acc, &potential, 0.0f, 1, strength);
    return acc;
}

void add_scalar(float* acc, std::size_t n, float term) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = acc[i] + term;
}

BlockMax block_max(const float* acc, std::size_t n) { return isa::choose(kBlockMax)(acc, n); }

// Ties go to the lowest index: {2, 5, 5} searched for 5 gives 1. A NaN value matches nothing and
// gives n, so check has_nan before searching for a block's maximum.
std::size_t find_first_equal(const float* acc, std::size_t n, float value) {
    for (std::size_t i = 0; i < n; ++i) {
        if (acc[i] == value) return i;
    }
    return n;
}

}  // namespace sorvela::kernels
