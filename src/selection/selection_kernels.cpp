/*
 * Adds weighted logarithms of potentials to running scores and finds the best score in a block.
 * Each pass is written once over W lanes, wrapped in a struct that isa::versions instantiates per
 * instruction set level, and reached through isa::choose. The scores live in the caller's acc
 * array, so nothing is kept between calls.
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

template <int W>
[[gnu::always_inline]] inline void add_log_terms_lanes(float* acc, const float* base, float shift, std::size_t n,
                                                       float strength) {
    using F = typename Lanes<W>::F;
    auto step = [&](float* a_ptr, const float* b_ptr) {
        F a, b;
        std::memcpy(&a, a_ptr, sizeof a);
        std::memcpy(&b, b_ptr, sizeof b);
        F p = b + shift;
        // The comparison is false for NaN, so NaN takes the floor as well. The floor also keeps p
        // a positive normal number, which the logarithm requires.
        p = p > POTENTIAL_FLOOR ? p : F{} + POTENTIAL_FLOOR;
        a = a + log_normal_positive_lanes<F, typename Lanes<W>::I, typename Lanes<W>::U>(p) * strength;
        std::memcpy(a_ptr, &a, sizeof a);
    };
    std::size_t i = 0;
    for (; i + W <= n; i += W) step(acc + i, base + i);
    // With W = 8 and n = 19, two full steps leave i = 16 and three elements are copied in. The
    // other five lanes are computed on padding and dropped, so neither array is touched past n.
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
[[gnu::always_inline]] inline BlockMax block_max_lanes(const float* acc, std::size_t n) {
    using F = typename Lanes<W>::F;
    using I = typename Lanes<W>::I;
    F best = F{} - std::numeric_limits<float>::infinity();
    I nan = I{};
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        F v;
        std::memcpy(&v, acc + i, sizeof v);
        // A NaN never wins this comparison, so it cannot reach best and has to be tracked
        // separately.
        best = v > best ? v : best;
        nan |= v != v;
    }
    // An empty block leaves this as it is: minus infinity and no NaN.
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

struct BlockMaxOf {
    template <isa::Level L>
    [[gnu::always_inline]] static BlockMax run(const float* acc, std::size_t n) {
        return block_max_lanes<isa::float_lanes<L>>(acc, n);
    }
};

using isa::Level;
constexpr auto kAddLogTerms =
    isa::versions<LogTerms, void(float*, const float*, float, std::size_t, float), Level::V4, Level::V3, Level::Base>();
constexpr auto kBlockMax = isa::versions<BlockMaxOf, BlockMax(const float*, std::size_t), Level::V4, Level::V3, Level::Base>();

}  // namespace

void add_log_terms(float* acc, const float* base, float shift, std::size_t n, float strength, isa::Level level) {
    isa::choose(kAddLogTerms, level)(acc, base, shift, n, strength);
}

float log_term(float potential, float strength) {
    float acc = 0.0f;
    // The potential already includes its shift, so 0 is passed here. Going through the block
    // kernel gives the same term that add_log_terms adds for an equal potential.
    LogTerms::run<isa::Level::Base>(&acc, &potential, 0.0f, 1, strength);
    return acc;
}

void add_scalar(float* acc, std::size_t n, float term) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = acc[i] + term;
}

BlockMax block_max(const float* acc, std::size_t n) { return isa::choose(kBlockMax)(acc, n); }

std::size_t find_first_equal(const float* acc, std::size_t n, float value) {
    // Equality follows IEEE rules: a NaN value matches nothing and gives n, while +0.0 and -0.0
    // match each other.
    for (std::size_t i = 0; i < n; ++i) {
        if (acc[i] == value) return i;
    }
    return n;
}

}  // namespace sorvela::kernels
