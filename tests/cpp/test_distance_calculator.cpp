// DistanceCalculator: the half squared distance from S, its clamp, the
// queries and their failures.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "fixtures.hpp"
#include "distance/distance_calculator.hpp"
#include "runtime/panic.hpp"

namespace {

using namespace sorvela::testing;

// Compares the calculator's whole-row, listed, ranged and single-pair queries with a scalar
// reference built on fused_dot, then covers NaN rows, bad indices and an empty calculator. The
// panics helper turns a thrown Panic into a bool, so a failure can go through check like a value;
// other exception types pass through it. A failed check is only counted and the run goes on, until
// main turns the counts into the exit status.
template <class F>
bool panics(F&& f) {
    try {
        f();
    } catch (const sorvela::Panic&) {
        return true;
    }
    return false;
}

// -0.0 == 0.0 holds, so the sign bit is tested too. A NaN fails the comparison and gives false.
bool positive_zero(float v) { return v == 0.0f && !std::signbit(v); }

// Every query gives clamp((h_i - S) + h_a) with S and h from the reference S, bit for
// bit, and a row's distance to itself or to a copy of it is +0.0.
void queries_are_s() {
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    const std::size_t n = 1500, dim = 37;  // several pool chunks, products not exact
    sorvela::Matrix rows(n, dim);
    for (auto& v : rows.values) v = normal(rng) * 10.0f;
    std::copy(rows.row(5), rows.row(5) + dim, rows.values.data() + 900 * dim);  // row 900 copies row 5
    // The matrix is moved away here, so the reference below reads its rows back through
    // calc.embeddings().
    const sorvela::DistanceCalculator calc(std::move(rows));
    bool norms = true;
    for (std::size_t i = 0; i < n; ++i) {
        const float* x = calc.embeddings().row(i);
        // The distance loop below takes its half norms from the calculator, so they are first tied
        // to the reference here.
        norms = norms && same_bits(calc.half_squared_norms()[i], 0.5f * fused_dot(x, x, dim));
    }
    check(norms, "half norms are half of S");
    // The first and last rows, row 5 with its copy at 900, and 777, which is a multiple of 7 and
    // so also in the list.
    for (std::uint64_t a : {0u, 5u, 777u, 1499u}) {
        const auto parallel = calc.distances_from_row_parallel(a);
        std::vector<std::uint32_t> some;
        for (std::uint32_t i = 0; i < n; i += 7) some.push_back(i);
        // ranged covers rows 3 to n - 1, so row i sits at ranged[i - 3]; the i < 3 test below
        // keeps that index from wrapping.
        std::vector<float> listed(some.size()), ranged(n - 3);
        calc.row_distances(a, some.data(), some.size(), listed.data());
        calc.row_distances(a, 3, n, ranged.data());
        bool same = parallel.size() == n;
        // A wrong size leaves same false, so the loop never indexes a short result.
        for (std::size_t i = 0; i < n && same; ++i) {
            const float* x = calc.embeddings().row(i);
            const float* y = calc.embeddings().row(a);
            // The grouping decides the rounding. For i == a, S is 2h, so (h - 2h) + h is exactly
            // +0.0.
            float want = (calc.half_squared_norms()[i] - fused_dot(x, y, dim)) + calc.half_squared_norms()[a];
            want = want > 0.0f ? want : 0.0f;
            same = same_bits(parallel[i], want) && same_bits(calc.row_distance(i, a), want) &&
                   (i < 3 || same_bits(ranged[i - 3], want));
        }
        for (std::size_t t = 0; t < some.size() && same; ++t) same = same_bits(listed[t], parallel[some[t]]);
        check(same, "every query is S, row " + std::to_string(a));
        check(positive_zero(parallel[a]), "self-distance is exactly +0.0");
    }
    check(positive_zero(calc.row_distance(900, 5)) && positive_zero(calc.row_distance(5, 900)),
          "a copy of a row is at +0.0");
}

void special_values() {
    // From row 1 to row 0: h is 12.5 and 0, S is 0, giving 12.5. NaN > 0 is false, so the clamp
    // yields +0.0.
    const sorvela::DistanceCalculator calc(make_matrix({{0.0f, 0.0f}, {3.0f, 4.0f}, {NAN, 1.0f}}));
    const auto d = calc.distances_from_row_parallel(1);
    check(d[0] == 12.5f && positive_zero(d[1]) && positive_zero(d[2]), "12.5, 0 and NaN clamped to +0.0");
    const auto n = calc.distances_from_row_parallel(2);
    check(positive_zero(n[0]) && positive_zero(n[1]) && positive_zero(n[2]), "a NaN row is at +0.0");
}

void failures_panic() {
    const sorvela::DistanceCalculator calc(make_matrix({{1, 2}, {3, 4}}));
    check(panics([&] { calc.distances_from_row_parallel(2); }), "row index out of range");
    const sorvela::DistanceCalculator empty(sorvela::Matrix{});
    check(empty.size() == 0 && empty.dim() == 0, "empty calculator");
    check(panics([&] { empty.distances_from_row_parallel(0); }), "row query on an empty calculator");
}

}  // namespace

int main() {
    queries_are_s();
    special_values();
    failures_panic();
    return sorvela::testing::finish("distance calculator");
}
