// The projection screen against exact lowering: whatever rows, bounds and query, lowering
// through the screen gives the bits that lowering against every exact distance gives.

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "screens/projection_screen.hpp"
#include "selection/diversifying_strategy.hpp"

namespace {

using sorvela::testing::check;

constexpr sorvela::ProjectionOptions kForced{0, 16};

// Rows near a `rank`-dimensional subspace of R^dim (around four clusters unless
// `clustered` is false), with the rows that break bounds: duplicates, zero, tiny, huge,
// NaN and infinite rows.
sorvela::Matrix hard_rows(std::size_t n, std::size_t dim, std::size_t rank, std::uint32_t seed,
                          bool clustered = true) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> basis(rank * dim);
    for (auto& v : basis) v = normal(rng);
    sorvela::Matrix m(n, dim);
    for (std::size_t i = 0; i < n; ++i) {
        float* row = m.row(i);
        std::vector<float> latent(rank);
        for (std::size_t k = 0; k < rank; ++k) latent[k] = (clustered ? static_cast<float>(i % 4) : 0.0f) + 0.5f * normal(rng);
        for (std::size_t j = 0; j < dim; ++j) {
            float v = 0.001f * normal(rng);
            for (std::size_t k = 0; k < rank; ++k) v += latent[k] * basis[k * dim + j];
            row[j] = v;
        }
    }
    auto fill = [&](std::size_t i, float v) { std::fill(m.row(i), m.row(i) + dim, v); };
    for (std::size_t i = 40; i < n; i += 101) std::copy(m.row(7), m.row(7) + dim, m.row(i));  // duplicates
    fill(10, 0.0f);
    fill(11, 1e-30f);
    fill(12, 3e16f);            // screened, but far beyond the sample
    fill(13, 1e30f);            // too large to screen
    m.row(14)[0] = NAN;
    m.row(15)[dim - 1] = INFINITY;
    m.row(16)[3] = -INFINITY;
    return m;
}

void lower_exactly(const sorvela::DistanceCalculator& calculator, std::uint64_t a, std::vector<float>& bound) {
    for (std::size_t i = 0; i < bound.size(); ++i) {
        const float d = calculator.row_distance(i, a);
        if (bound[i] > d) bound[i] = d;
    }
}

// Lowering through the screen equals exact lowering after every query, and bounds a hair
// above, at and below the exact distances (where a bound that is not a true lower bound
// skips a row wrongly) are lowered exactly as well.
void lowering_matches_exact() {
    for (std::size_t dim : {64u, 130u}) {
        const std::size_t n = 1500;
        const sorvela::DistanceCalculator calculator(hard_rows(n, dim, 5, 3));
        const auto screen = sorvela::ProjectionScreen::build(calculator, kForced);
        check(screen.has_value() && screen->dims() == 16, "screen built with 16 directions");
        if (!screen) continue;
        std::vector<float> exact(n, 1e8f), screened(n, 1e8f), radii;
        screen->compute_radii(screened.data(), radii);
        std::size_t last_computed = n;
        for (std::uint64_t a : {0u, 1u, 2u, 3u, 7u, 40u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 5u, 99u, 250u, 251u,
                                600u, 1499u, 7u, 777u, 1001u}) {
            lower_exactly(calculator, a, exact);
            last_computed = screen->lower_to_distances_from_row(calculator, a, screened.data(), radii.data());
            const std::string where = "dim " + std::to_string(dim) + " after row " + std::to_string(a);
            check(std::memcmp(exact.data(), screened.data(), n * sizeof(float)) == 0,
                  "projected lowering differs, " + where);
            std::vector<float> fresh;
            screen->compute_radii(screened.data(), fresh);
            check(fresh == radii, "radii follow the bounds, " + where);

            std::vector<float> tight(n), expected(n);
            for (std::size_t i = 0; i < n; ++i) {
                const float d = calculator.row_distance(i, a);
                tight[i] = i % 3 == 0 ? std::nextafter(d, INFINITY) : (i % 3 == 1 ? d : d * 0.999f);
                expected[i] = tight[i] > d ? d : tight[i];
            }
            for (std::size_t version = 0; version < sorvela::ProjectionScreen::versions(); ++version) {
                std::vector<float> got = tight, tight_radii;
                screen->compute_radii(got.data(), tight_radii);
                screen->lower_to_distances_from_row(calculator, a, got.data(), tight_radii.data(), version);
                check(std::memcmp(expected.data(), got.data(), n * sizeof(float)) == 0,
                      "tight bounds lowered wrongly, " + where + ", kernel version " + std::to_string(version));
            }
        }
        // The screen does its job: late queries compute a small part of the rows.
        check(last_computed < n / 4, "few rows computed late (" + std::to_string(last_computed) + ")");
    }
}

// Rows without spread in a few directions, too few rows or too narrow rows get no screen.
void built_only_where_it_pays() {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    sorvela::Matrix wide(400, 128);
    for (auto& v : wide.values) v = normal(rng);
    check(!sorvela::ProjectionScreen::build(sorvela::DistanceCalculator(wide), {0, 0}).has_value(),
          "isotropic rows: no screen");
    check(sorvela::ProjectionScreen::build(sorvela::DistanceCalculator(hard_rows(400, 128, 5, 1)), {0, 0})
              .has_value(),
          "rows of rank 5: a screen");
    check(!sorvela::ProjectionScreen::build(sorvela::DistanceCalculator(hard_rows(400, 128, 5, 1))).has_value(),
          "400 rows: no screen by default");
    check(!sorvela::ProjectionScreen::build(sorvela::DistanceCalculator(hard_rows(400, 48, 5, 1)), kForced)
               .has_value(),
          "48 wide: no screen");
    sorvela::Matrix same(400, 64);
    std::fill(same.values.begin(), same.values.end(), 0.25f);
    check(!sorvela::ProjectionScreen::build(sorvela::DistanceCalculator(same), kForced).has_value(),
          "identical rows: no screen");
}

// The strategy with and without the projection: the same min distances after every pick
// of a greedy run, repeats and hard rows included. On rows without a few
// strong directions the forced projection leaves most rows as candidates, and the
// strategy falls back to an 8-bit copy part way.
void strategy_picks_match(const sorvela::Matrix& rows, const std::string& what) {
    const std::size_t n = rows.rows;
    sorvela::DiversifyingStrategy plain(rows, 1.0f, std::nullopt, {n + 1, 0});
    sorvela::DiversifyingStrategy projected(rows, 1.0f, std::nullopt, kForced);
    std::vector<bool> taken(n, false);
    auto inform = [&](std::uint64_t r) {
        plain.inform_selected(r);
        projected.inform_selected(r);
        taken[r] = true;
        return std::memcmp(plain.min_distances().data(), projected.min_distances().data(), n * sizeof(float)) == 0;
    };
    bool same = true;
    for (std::uint64_t r : {5u, 5u, 13u, 10u}) same = inform(r) && same;
    for (int pick = 0; pick < 150; ++pick) {
        std::size_t best = 0;
        float best_value = -1.0f;
        for (std::size_t i = 0; i < n; ++i) {
            if (!taken[i] && plain.min_distances()[i] > best_value) {
                best = i;
                best_value = plain.min_distances()[i];
            }
        }
        same = inform(best) && same;
    }
    // Last, a NaN row: at distance 0 from every row, it lowers every bound to 0.
    same = inform(12) && inform(5) && inform(14) && inform(7) && same;
    check(same, "strategy with the projection screen lowers like the plain one, " + what);
}

}  // namespace

int main() {
    lowering_matches_exact();
    built_only_where_it_pays();
    strategy_picks_match(hard_rows(3000, 96, 6, 9), "rows of rank 6");
    strategy_picks_match(hard_rows(3000, 96, 96, 4, false), "isotropic rows");
    return sorvela::testing::finish("projection screen");
}
