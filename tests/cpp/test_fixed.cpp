// The fixed-order product and our own exp and log: every version of the product gives the
// bits of S written out element by element, and the functions stay within a few units in
// the last place of the C library's, with the special values a caller relies on.

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "fixtures.hpp"
#include "simd/fixed_dot.hpp"
#include "simd/fixed_math.hpp"

namespace {

using namespace sorvela::testing;

// Runs the batched products, the half norms and the single-pair product at each runnable level and
// compares them bit for bit with the scalar fused_dot, which takes no level, so agreeing with it
// also means the levels agree with each other. The exponential and logarithm are instead held to
// error limits against the C library over sweeps of their ranges, and special values are tested
// one by one. All results meet in the shared counters that finish reads last.
void every_level_is_the_chain() {
    std::mt19937 rng(4);
    std::normal_distribution<float> normal;
    // Covers an empty product, widths below the 16 chains, exact multiples (16, 384) and widths
    // with a remainder: 33 is 2 * 16 + 1, 300 is 18 * 16 + 12.
    for (std::size_t dim : {0, 1, 5, 16, 33, 300, 384}) {
        const std::size_t n = 43;  // groups of 32, 8 and a partial one
        std::vector<float> x(n * dim), y(n * dim);
        for (auto& v : x) v = normal(rng);
        for (auto& v : y) v = normal(rng) * 1e3f;
        std::vector<const float*> xs(n), ys(n);
        for (std::size_t t = 0; t < n; ++t) xs[t] = x.data() + t * dim, ys[t] = y.data() + t * dim;
        for (auto level : levels()) {
            // A half norm is never negative, so an entry left at -1 cannot pass.
            std::vector<float> pairs(n, -1.0f), from(n, -1.0f), norms(n, -1.0f);
            sorvela::fixed_dots(xs.data(), ys.data(), n, dim, pairs.data(), level);
            // Row 0 of x is paired with each y row, hence x.data() in the reference below.
            sorvela::fixed_dots_from(x.data(), ys.data(), n, dim, from.data(), level);
            sorvela::half_squared_norms(x.data(), n, dim, norms.data(), level);
            bool same = true;
            for (std::size_t t = 0; t < n; ++t) {
                same = same && same_bits(pairs[t], fused_dot(xs[t], ys[t], dim)) &&
                       same_bits(from[t], fused_dot(x.data(), ys[t], dim)) &&
                       same_bits(norms[t], 0.5f * fused_dot(xs[t], xs[t], dim)) &&
                       same_bits(sorvela::fixed_dot(xs[t], ys[t], dim, level), fused_dot(xs[t], ys[t], dim));
            }
            check(same, "pairs, one row, half norms, one pair: S, dim " + std::to_string(dim) + ", " +
                            level_name(level));
        }
    }
}

// Relative distance in units of the last place of a double.
double ulps(double got, double want) { return std::fabs(got - want) / (std::fabs(want) * 0x1p-52); }

// The ulps unit is |want| * 2^-52, which is one to two true spacings of a double, so the limit of
// 4 allows up to about 8 spacings.
void exp_and_log_are_close_to_the_c_library() {
    double worst_exp = 0.0, worst_log = 0.0;
    std::size_t float_misses = 0, floats = 0;
    // Below about -708.4 the result turns subnormal, where spacing no longer shrinks with the
    // value and a relative error would look too large.
    for (double x = -708.0; x < 709.0; x += 0.0137) {  // normal results
        worst_exp = std::max(worst_exp, ulps(sorvela::fixed::exp(x), std::exp(x)));
    }
    // Steps by a factor, so each decade gets about as many points.
    for (double x = 1e-300; x < 1e300; x *= 1.37) worst_log = std::max(worst_log, ulps(sorvela::fixed::log(x), std::log(x)));
    for (double x = 0.5; x < 2.0; x += 1e-5) {
        // log(1) is 0, which would make ulps divide by zero; special_values tests that point
        // exactly.
        if (x != 1.0) worst_log = std::max(worst_log, ulps(sorvela::fixed::log(x), std::log(x)));
    }
    for (float x = -103.0f; x < 88.0f; x += 0.0731f, ++floats) {
        // The sweep has about 2,600 values, so a single miss, scaled to 10000 in the check,
        // already fails. Its low end reaches float subnormals.
        float_misses += sorvela::fixed::exp(x) != static_cast<float>(std::exp(static_cast<double>(x))) ? 1 : 0;
    }
    check(worst_exp < 4.0, "exp within 4 double ulps: " + std::to_string(worst_exp));
    check(worst_log < 4.0, "log within 4 double ulps: " + std::to_string(worst_log));
    check(float_misses * 10000 < floats, "the float exp rounds like the C library's double exp");
}

void special_values() {
    const double inf = std::numeric_limits<double>::infinity();
    check(sorvela::fixed::exp(-1.0f) == 0.36787945f && sorvela::fixed::exp(0.0f) == 1.0f, "exp(-1) and exp(0)");
    check(sorvela::fixed::exp(-inf) == 0.0 && sorvela::fixed::exp(inf) == inf && std::isnan(sorvela::fixed::exp(NAN)),
          "exp of infinities and NaN");
    // exp(-104) is about 6.8e-46, under half the smallest float subnormal (1.4e-45), so it rounds
    // to 0; exp(89), about 4.5e38, exceeds the largest float.
    check(sorvela::fixed::exp(-104.0f) == 0.0f && sorvela::fixed::exp(-100.0f) > 0.0f && sorvela::fixed::exp(89.0f) == INFINITY,
          "exp underflows through the subnormals and overflows");
    // exp(-745) is about 2.8e-324, over half the smallest double subnormal, so it rounds up to it.
    // Overflow starts near 709.78.
    check(sorvela::fixed::exp(-745.0) > 0.0 && sorvela::fixed::exp(709.7) < inf, "double exp at the ends of its range");
    check(sorvela::fixed::log(1.0) == 0.0 && sorvela::fixed::log(0.0) == -inf && sorvela::fixed::log(inf) == inf &&
              std::isnan(sorvela::fixed::log(-1.0)) && std::isnan(sorvela::fixed::log(NAN)),
          "log of 1, 0, infinity, negatives and NaN");
    check(std::fabs(sorvela::fixed::log(4.9e-324) - std::log(4.9e-324)) < 1e-12, "log of the smallest subnormal");
    // Rounding to float absorbs a last-place error in the double result.
    check(static_cast<float>(sorvela::fixed::log10(100000.0)) == 5.0f, "log10 of a power of ten");
    check(sorvela::fixed::power(0.999, 250) == sorvela::fixed::power(0.999, 250) &&
              std::fabs(sorvela::fixed::power(0.999, 250) / std::pow(0.999, 250) - 1.0) < 1e-13 &&
              sorvela::fixed::power(0.9, 0) == 1.0,
          "whole powers");
}

}  // namespace

int main() {
    every_level_is_the_chain();
    exp_and_log_are_close_to_the_c_library();
    special_values();
    return sorvela::testing::finish("fixed-order product and functions");
}
