// The projection screen: built only where it pays, computing few rows once the bounds are
// small, and the diversifying strategy lowering through it exactly as without it (that
// each lowering is exact is the screen table's to check).

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "fixtures.hpp"
#include "screens/projection_screen.hpp"
#include "selection/diversifying_strategy.hpp"

namespace {

using namespace sorvela::testing;

constexpr sorvela::ProjectionOptions kForced{0, 16};

// Rows near a rank-dimensional subspace with the rows that break bounds.
sorvela::Matrix hard_rows(std::size_t n, std::size_t dim, std::size_t rank, std::uint32_t seed, bool clustered = true) {
    std::mt19937 rng(seed);
    sorvela::Matrix m = low_rank_rows(n, dim, rank, rng, 0.001f, clustered);
    add_hard_rows(m);
    return m;
}

// The screen does its job: once the bounds are small, a query computes few rows (whether
// it computes the right ones is the screen table's to check).
void few_rows_computed_late() {
    const std::size_t n = 1500, dim = 64;
    const sorvela::DistanceCalculator calculator(hard_rows(n, dim, 5, 3));
    const auto screen = sorvela::ProjectionScreen::build(calculator, kForced);
    check(screen.has_value() && screen->dims() == 16, "screen built with 16 directions");
    if (!screen) return;
    std::vector<float> limits(n, 1e8f), radii;
    screen->compute_radii(limits.data(), radii);
    std::size_t computed = n;
    for (std::uint64_t a : {0u, 1u, 2u, 3u, 7u, 40u, 5u, 99u, 250u, 251u, 600u, 1499u, 777u, 1001u}) {
        computed = screen->lower_to_distances_from_row(calculator, a, limits.data(), radii.data());
        std::vector<float> fresh;
        screen->compute_radii(limits.data(), fresh);
        check(fresh == radii, "radii follow the bounds after row " + std::to_string(a));
    }
    check(computed < n / 4, "few rows computed late (" + std::to_string(computed) + ")");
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

// Enough rows for the first look at a few hundred of them to run: spread just inside the
// allowance outside 64 directions (rank 48 plus noise) gets its screen, just outside it or
// flat gets none.
void first_look_keeps_what_pays() {
    std::mt19937 rng(8);
    const std::size_t n = 20000, dim = 256;
    // Outside the 64 strongest directions about 192 noise^2 of 48 x 0.25 x 256 + 256 noise^2.
    const auto built = [&](float noise) {
        return sorvela::ProjectionScreen::build(
            sorvela::DistanceCalculator(low_rank_rows(n, dim, 48, rng, noise, false)), {0, 0});
    };
    const auto inside = built(0.33f);   // about 0.7% left out
    check(inside.has_value() && inside->dims() == 64, "0.7% outside 64 directions: a screen of 64");
    check(!built(0.5f).has_value(), "1.5% outside 64 directions: no screen");
    check(!sorvela::ProjectionScreen::build(sorvela::DistanceCalculator(normal_rows(n, dim, rng)), {0, 0}).has_value(),
          "20,000 isotropic rows: no screen");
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
    few_rows_computed_late();
    built_only_where_it_pays();
    first_look_keeps_what_pays();
    strategy_picks_match(hard_rows(3000, 96, 6, 9), "rows of rank 6");
    strategy_picks_match(hard_rows(3000, 96, 96, 4, false), "isotropic rows");
    return sorvela::testing::finish("projection screen");
}
