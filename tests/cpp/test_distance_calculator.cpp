// DistanceCalculator: the half squared distance, its clamp, the three queries and their
// failures.

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "rows.hpp"
#include "distance/distance_calculator.hpp"
#include "distance/panic.hpp"

namespace {

using sorvela::testing::check;
using sorvela::testing::make_matrix;

template <class F>
bool panics(F&& f) {
    try {
        f();
    } catch (const sorvela::Panic&) {
        return true;
    }
    return false;
}

bool positive_zero(float v) { return v == 0.0f && !std::signbit(v); }

void queries_agree_and_self_is_zero() {
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    const std::size_t n = 1500, dim = 37;  // several pool chunks, products not exact
    sorvela::Matrix rows(n, dim);
    for (auto& v : rows.values) v = normal(rng) * 10.0f;
    const sorvela::DistanceCalculator calc(std::move(rows));
    for (std::uint64_t a : {0u, 1u, 777u, 1499u}) {
        const auto parallel = calc.distances_from_row_parallel(a);
        const auto serial = calc.distances_from_row(a);
        const auto vector = calc.distances_from_vector({calc.embeddings().row(a), dim});
        check(parallel.size() == n && serial.size() == n && vector.size() == n, "one distance per row");
        check(positive_zero(parallel[a]), "self-distance is exactly +0.0 in the parallel query");
        bool close = true, non_negative = true;
        for (std::size_t i = 0; i < n; ++i) {
            const float scale = 1e-4f * (calc.half_squared_norms()[i] + calc.half_squared_norms()[a]) + 1e-6f;
            close = close && std::fabs(parallel[i] - serial[i]) <= scale && std::fabs(vector[i] - serial[i]) <= scale;
            non_negative = non_negative && !std::signbit(parallel[i]) && !std::signbit(serial[i]) &&
                           !std::signbit(vector[i]);
            if (i != a) {
                double exact = 0.0;
                for (std::size_t j = 0; j < dim; ++j) {
                    const double d = double(calc.embeddings().row(i)[j]) - calc.embeddings().row(a)[j];
                    exact += d * d;
                }
                close = close && std::fabs(parallel[i] - 0.5 * exact) <= scale;
            }
        }
        check(close, "the three queries agree with half the squared distance");
        check(non_negative, "no negative results, no -0.0");
    }
}

void special_values() {
    const sorvela::DistanceCalculator calc(make_matrix({{0.0f, 0.0f}, {3.0f, 4.0f}, {NAN, 1.0f}}));
    const auto d = calc.distances_from_row_parallel(1);
    check(d[0] == 12.5f && positive_zero(d[1]) && positive_zero(d[2]), "12.5, 0 and NaN clamped to +0.0");
    const auto v = calc.distances_from_vector(std::vector<float>{NAN, 0.0f});
    check(positive_zero(v[0]) && positive_zero(v[1]) && positive_zero(v[2]), "a NaN vector is at +0.0");
}

void failures_panic() {
    const sorvela::DistanceCalculator calc(make_matrix({{1, 2}, {3, 4}}));
    check(panics([&] { calc.distances_from_row(2); }), "row index out of range (serial)");
    check(panics([&] { calc.distances_from_row_parallel(2); }), "row index out of range (parallel)");
    check(panics([&] { calc.distances_from_vector(std::vector<float>{1.0f}); }), "vector of the wrong length");
    const sorvela::DistanceCalculator empty(sorvela::Matrix{});
    check(empty.size() == 0 && empty.dim() == 0, "empty calculator");
    check(empty.distances_from_vector(std::vector<float>{}).empty(), "empty vector query");
    check(panics([&] { empty.distances_from_row(0); }), "row query on an empty calculator");
}

}  // namespace

int main() {
    queries_agree_and_self_is_zero();
    special_values();
    failures_panic();
    return sorvela::testing::finish("distance calculator");
}
