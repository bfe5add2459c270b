/*
 * Turns rows of floats into a two-column layout: check the row count, normalise unless the caller
 * already has, clamp the pair counts, sample the pairs, then optimise a random start over them.
 * Both entry points meet in layout_of and check n first, because it subtracts from n and the pairs
 * store rows in 32 bits. The clamped counts size the pair arrays, so the samplers must get these
 * and not the requested ones.
 */
#include "pacmap/pacmap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "pacmap/neighbors.hpp"
#include "pacmap/optimizer.hpp"
#include "pacmap/pairs.hpp"
#include "pacmap/preprocess.hpp"
#include "simd/fixed_math.hpp"
#include "runtime/progress.hpp"

namespace sorvela::pacmap {

std::size_t round_count(float value) {
    const float r = std::round(value);  // half away from zero
    // Negated so that NaN, which fails the comparison, also returns here; casting NaN or a
    // negative value to an unsigned type is undefined.
    if (!(r > 0.0f)) return 0;
    return static_cast<std::size_t>(r);
}

std::size_t default_neighbors(std::size_t n) {
    if (n <= 10000) return 10;
    const float rows = static_cast<float>(n);
    // For 100,000 rows the logarithm is 5, giving 10 + 15 = 25.
    return round_count(10.0f + 15.0f * (static_cast<float>(fixed::log10(static_cast<double>(rows))) - 4.0f));
}

PairCounts requested_counts(std::size_t n, const Settings& settings) {
    PairCounts c;
    c.neighbors = settings.n_neighbors ? *settings.n_neighbors : default_neighbors(n);
    const float nn = static_cast<float>(c.neighbors);
    c.mid_near = round_count(settings.mid_near_ratio * nn);
    c.far = round_count(settings.far_ratio * nn);
    return c;
}

PairCounts effective_counts(std::size_t n, const Settings& settings) {
    PairCounts c = requested_counts(n, settings);
    const std::size_t others = n > 0 ? n - 1 : 0;
    c.neighbors = std::min(c.neighbors, others);
    // Neighbours are clamped first, so this subtraction cannot wrap. With 8 rows and default
    // settings, 10, 5 and 20 neighbour, mid-near and far pairs become 7, 2 and 0.
    c.far = std::min(c.far, others - c.neighbors);
    c.mid_near = std::min(c.mid_near, n > 6 ? n - 6 : std::size_t{0});
    return c;
}

void check_sample_size(std::size_t n) {
    if (n < 2) throw Error("Sample size must be larger than one");
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw Error("Sample size must be at most " +
                    std::to_string(std::numeric_limits<std::uint32_t>::max()));
    }
}

namespace {

Matrix layout_of(const float* y, std::size_t n, std::size_t d, const Settings& settings) {
    const PairCounts counts = effective_counts(n, settings);

    Pairs pairs;
    pairs.counts = counts;
    if (counts.neighbors > 0) {
        // The 50 spare candidates let the scaled distance promote rows that plain distance ranks
        // lower; 40 rows with 10 neighbours give k = 39.
        const std::size_t k = std::min(counts.neighbors + 50, n - 1);
        const Candidates candidates = n < settings.approximate_threshold
                                          ? exact_candidates(y, n, d, k)
                                          : approximate_candidates(y, n, d, k, settings.hnsw);
        pairs.neighbors = neighbor_pairs(candidates, n, counts.neighbors);
    }
    progress::begin("pairs", 2);
    pairs.mid_near = mid_near_pairs(y, n, d, counts.mid_near, settings.seed);
    progress::advance();
    // Needs the finished neighbour pairs, which it excludes from its draws.
    pairs.far = far_pairs(n, pairs.neighbors, counts.neighbors, counts.far, settings.seed);
    progress::end();

    Matrix layout = initial_layout(n, settings.init_seed);
    optimise(layout, pairs, settings);
    for (const float value : layout.values) {
        if (!std::isfinite(value)) throw Error("the layout contains values that are not finite");
    }
    return layout;
}

}  // namespace

Matrix fit_transform(const float* x, std::size_t n, std::size_t d, const Settings& settings) {
    check_sample_size(n);
    const LargeVector<float> y = normalise(x, n, d);
    return layout_of(y.data(), n, d, settings);
}

Matrix fit_transform_normalised(const float* y, std::size_t n, std::size_t d, const Settings& settings) {
    check_sample_size(n);
    return layout_of(y, n, d, settings);
}

}  // namespace sorvela::pacmap
