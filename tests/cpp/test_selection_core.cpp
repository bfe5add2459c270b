// The selection core below the Python face: the logarithm kernel on every instruction set,
// and the strategies' potentials against the figures worked out by hand.

#include <bit>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "selection/balancing_strategy.hpp"
#include "check.hpp"
#include "simd/isa.hpp"
#include "rows.hpp"
#include "selection/diversifying_strategy.hpp"
#include "selection/potentials.hpp"
#include "selection/selection_kernels.hpp"
#include "selection/subpart_strategy.hpp"
#include "selection/vector_math.hpp"
#include "selection/weighting_strategy.hpp"

namespace {

using sorvela::testing::check;
using sorvela::testing::make_index_lists;
using sorvela::testing::make_matrix;

// The bound is inclusive, so a tolerance of 0 demands equal values. A NaN on either side, or two
// equal infinities, makes the difference NaN and the result false.
bool near(float a, float b, float tolerance) { return std::fabs(a - b) <= tolerance; }

// Distance in units in the last place between a float and the exact value.
double ulps(float got, double exact) {
    const float rounded = static_cast<float>(exact);
    // The unit is the gap from the rounded value to the next float above it. At 0 that gap is the
    // smallest subnormal, so ln(1) has to come out as exactly 0 to pass.
    const double ulp = std::fabs(static_cast<double>(std::nextafter(rounded, INFINITY)) - rounded);
    return std::fabs(got - exact) / ulp;
}

// Runs one input through each runnable level and holds the others to the bits of the first.
// Accuracy is then measured on the first result alone.
void log_kernels_agree_and_are_accurate() {
    std::mt19937 rng(7);
    // Drawing bit patterns rather than values spreads the samples over all magnitudes up to the
    // largest finite float. The lower end lies below 1e-8, so inputs that need the floor can turn
    // up too.
    std::uniform_int_distribution<std::uint32_t> bits(std::bit_cast<std::uint32_t>(1e-9f), 0x7F7FFFFFu);
    const std::size_t n = 4099;  // not a multiple of any vector width
    std::vector<float> base(n);
    for (auto& b : base) b = std::bit_cast<float>(bits(rng));
    // The four special inputs sit in slots 0 to 3; the accuracy loop starts at 4 to leave them
    // out.
    base[0] = INFINITY;
    base[1] = NAN;
    base[2] = -5.0f;
    base[3] = 1.0f;
    std::vector<std::vector<float>> results;
    const auto levels = sorvela::isa::runnable_levels();
    for (auto level : levels) {
        std::vector<float> acc(n, 0.0f);
        sorvela::kernels::add_log_terms(acc.data(), base.data(), 0.0f, n, 1.0f, level);
        results.push_back(acc);
    }
    for (std::size_t v = 1; v < results.size(); ++v) {
        // Comparing bytes is stricter than ==: it tells -0.0 from +0.0, and would accept NaNs with
        // identical bits.
        check(std::memcmp(results[v].data(), results[0].data(), n * sizeof(float)) == 0,
              std::string("level ") + sorvela::isa::name(levels[v]) + " differs from the widest");
    }
    const auto& r = results[0];
    check(r[0] == INFINITY, "ln(inf) is inf");
    check(r[1] == sorvela::log_normal_positive(1e-8f) && r[2] == r[1], "NaN and negatives take the floor");
    check(r[3] == 0.0f, "ln(1) is 0");
    check(near(r[1], -18.420681f, 1e-5f), "ln(1e-8)");
    double worst = 0.0;
    for (std::size_t i = 4; i < n; ++i) {
        const double x = std::max(static_cast<double>(base[i]), 1e-8);
        // The clamped value goes back through float because the kernel's floor is a float; the
        // logarithm of the double 1e-8 would be a slightly different reference.
        worst = std::max(worst, ulps(r[i], std::log(static_cast<double>(static_cast<float>(x)))));
    }
    check(worst <= 1.0, "logarithm within one ulp (worst " + std::to_string(worst) + ")");
    for (float x : {0.0f, -1.0f, NAN, 1e-40f, 1.0f, INFINITY}) {
        const float got = sorvela::log_any(x);
        const float want = std::log(x);
        // Infinities are compared directly, since their difference would be NaN; finite results
        // may be off by one ulp.
        check(std::isnan(want) ? std::isnan(got) : (std::isinf(want) ? got == want : ulps(got, std::log(double(x))) <= 1.0),
              "log_any(" + std::to_string(x) + ")");
    }
}

void weighting_accumulates() {
    sorvela::WeightingStrategy w({1.0f, 2.0f, 3.0f}, 1.0f);
    w.inform_selected(2);
    w.inform_selected(0);
    // Selecting 2 and 0 adds 3 + 1 = 4 to each weight, so 1, 2, 3 become 5, 6, 7.
    check(sorvela::potentials(w) == std::vector<float>{5.0f, 6.0f, 7.0f}, "weighting potentials [5, 6, 7]");
}

void balancing_figures() {
    using sorvela::BalancingStrategy;
    BalancingStrategy b(sorvela::Matrix(3, 2, {1, 0, 0, 1, 0.5f, 0.5f}), {0.5f, 0.5f}, 1.0f);
    auto p = sorvela::potentials(b);
    check(near(p[0], 0.0869f, 1e-4f) && near(p[1], 0.0869f, 1e-4f) && near(p[2], 1.4427f, 1e-3f),
          "balancing potentials with nothing selected");
    b.inform_selected(0);
    p = sorvela::potentials(b);
    // With sample 0 in, row 1 brings the sums to [1, 1], an exact match for the even target, and
    // takes the top figure that row 2 had before. Row 2 now gives [1.5, 0.5].
    check(near(p[0], 0.0869f, 1e-4f) && near(p[1], 1.4427f, 1e-3f) && near(p[2], 1.195f, 1e-3f),
          "balancing potentials after sample 0");
    // A one-hot target met exactly: d = 0 and the potential is about -1e10.
    BalancingStrategy o(sorvela::Matrix(2, 2, {1, 0, 0.9f, 0.1f}), {1, 0}, 1.0f);
    for (int i = 0; i < 5; ++i) o.inform_selected(0);
    o.inform_selected(0);  // sums [6, 0]; the candidates see [7, 0] and [6.9, 0.1]
    p = sorvela::potentials(o);
    // The exact match [7, 0] thus ranks far below the near match [6.9, 0.1].
    check(p[0] < -1e9f, "one-hot match gives about -1e10");
    check(p[1] > 10.0f, "a near match gets a large potential");
}

void diversifying_state() {
    sorvela::DiversifyingStrategy d(make_matrix({{0}, {1}, {3}}), 1.0f, 1.2f);
    check(sorvela::potentials(d) == std::vector<float>(3, 1e8f), "nothing selected: all 1e8");
    d.inform_selected(0);
    // Potentials are half squared distances to the nearest other selected sample: 1 / 2 = 0.5 and
    // 9 / 2 = 4.5. Sample 0 has no other selected neighbour yet and stays at 1e8.
    check(sorvela::potentials(d) == std::vector<float>{1e8f, 0.5f, 4.5f}, "after 0");
    check(!d.stopping_condition_met(2), "0.72 < 4.5 does not stop");
    d.inform_selected(2);
    // Sample 1 keeps 0.5, as its distance to sample 2 gives 4 / 2 = 2.
    check(d.min_distances() == std::vector<float>{4.5f, 0.5f, 4.5f}, "min distances after 0, 2");
    check(d.selected_spread() == 9.0f, "spread 9");
    // The threshold 1.2 counts as 1.2 * 1.2 / 2 = 0.72. Added to the spread of 9 it gives 9.72,
    // against 9 + 0.5 for sample 1.
    check(d.stopping_condition_met(1), "9.72 > 9.5 stops");
}

void subpart_aggregation() {
    using namespace sorvela;
    // Maximum in the IEEE total order: +NaN above +inf, -0.0 below +0.0.
    SubpartSimilarityStrategy max_s(SimilarityStrategy({0.2f, 0.9f, -0.0f, 0.0f, INFINITY, NAN}, std::nullopt),
                                    make_index_lists({{0, 1}, {2, 3}, {4, 5}, {}}), 1.0f, true);
    auto p = potentials(max_s);
    check(near(p[0], 0.9f, 0.0f), "max of 0.2 and 0.9");
    // -0.0 == 0.0 holds, so the sign bit has to be checked separately.
    check(p[1] == 0.0f && !std::signbit(p[1]), "+0.0 above -0.0");
    check(std::isnan(p[2]), "NaN above inf");
    check(p[3] == 0.0f, "empty sample is 0");
    max_s.inform_selected(0);
    // The running sum takes both subparts of the selected sample, 0.2 + 0.9 = 1.1, although the
    // sample's own potential is their maximum.
    check(near(potentials(max_s)[0], 0.9f + 1.1f, 1e-6f), "running sum added to every object");

    SubpartTypicalityStrategy mean_s(TypicalityStrategy({0.25f, 0.75f, 0.5f}, 0.5f),
                                     make_index_lists({{0, 1}, {0, 2}, {}, {1, 1}}), 1.0f, false);
    p = potentials(mean_s);
    // The inputs are binary fractions, so the means are exact and == is fair. A repeated index
    // counts each time: {1, 1} gives 1.5 / 2.
    check(p[0] == 0.5f && p[1] == 0.375f && p[2] == 0.0f && p[3] == 0.75f, "means, empty, repeats");
    check(!mean_s.stopping_condition_met(0), "mean exactly 0.5 does not stop");
    check(mean_s.stopping_condition_met(1), "mean 0.375 stops");
    // Its potential of 0 is below the 0.5 threshold, yet emptiness takes precedence.
    check(!mean_s.stopping_condition_met(2), "an empty sample never stops");
}

// A step may skip a block of candidates whose bound, the score of the block's largest
// potential, is below the best: sound only if no larger potential scores lower. Checked
// for every float from the floor up, in runs of consecutive floats.
void log_terms_never_decrease() {
    // Positive floats sort like their bit patterns, so adding 1 to the pattern steps to the next
    // float, ending at infinity itself.
    const std::uint32_t first = std::bit_cast<std::uint32_t>(sorvela::POTENTIAL_FLOOR);
    const std::uint32_t last = std::bit_cast<std::uint32_t>(INFINITY);
    constexpr std::uint32_t run = 1u << 20;
    std::vector<float> base(run);
    std::vector<float> acc(run);
    // Carried from one run to the next, so the pair of floats across each boundary is compared as
    // well.
    float previous = -INFINITY;
    std::size_t drops = 0;
    for (std::uint64_t start = first; start <= last; start += run) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(run, last - start + 1));
        for (std::size_t i = 0; i < n; ++i) base[i] = std::bit_cast<float>(static_cast<std::uint32_t>(start + i));
        // The kernel adds to what is there, so the previous run's results must be cleared.
        std::fill_n(acc.begin(), n, 0.0f);
        sorvela::kernels::add_log_terms(acc.data(), base.data(), 0.0f, n, 1.0f);
        for (std::size_t i = 0; i < n; ++i) {
            // Equal neighbours are allowed; only a strict decrease counts.
            drops += acc[i] < previous ? 1 : 0;
            previous = acc[i];
        }
    }
    check(drops == 0, "the logarithm decreases at " + std::to_string(drops) + " floats");
}

void clamped_extremes_match_a_plain_loop() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> values(-3.0f, 3.0f);
    std::vector<float> base(1000);
    for (auto& b : base) b = values(rng);
    base[5] = NAN;
    base[700] = INFINITY;
    // Length 0 expects the untouched start values, +inf and -inf. The NaN at 5 is in range from
    // length 7 on, the infinity at 700 only at length 1000.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{33}, std::size_t{700},
                                std::size_t{1000}}) {
        for (const float shift : {0.0f, 2.5f}) {
            float low = INFINITY;
            float high = -INFINITY;
            for (std::size_t i = 0; i < n; ++i) {
                const float p = base[i] + shift;
                // The comparison is false for NaN, which therefore becomes the floor. std::max(p,
                // floor) would let the NaN through.
                const float q = p > sorvela::POTENTIAL_FLOOR ? p : sorvela::POTENTIAL_FLOOR;
                low = std::min(low, q);
                high = std::max(high, q);
            }
            for (auto level : sorvela::isa::runnable_levels()) {
                const auto e = sorvela::kernels::clamped_extremes(base.data(), shift, n, level);
                check(e.low == low && e.high == high, std::string("clamped extremes of ") + std::to_string(n) +
                                                          " at level " + sorvela::isa::name(level));
            }
        }
    }
}

}  // namespace

// Each test builds its own data, so none relies on an earlier one having run.
int main() {
    log_kernels_agree_and_are_accurate();
    log_terms_never_decrease();
    clamped_extremes_match_a_plain_loop();
    weighting_accumulates();
    balancing_figures();
    diversifying_state();
    subpart_aggregation();
    return sorvela::testing::finish("selection core");
}
