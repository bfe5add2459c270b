// Every screen against the exact computation, as one table: data sets built to sit at the
// edges of the bounds, times the screens, times the instruction-set levels this processor
// runs. Whatever a screen rules out, its result must be the exact one, bit for bit.

#include <cfloat>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "fixtures.hpp"
#include "distance/distance_calculator.hpp"
#include "screens/distance_screen.hpp"
#include "screens/nearest.hpp"
#include "screens/projection_screen.hpp"
#include "screens/screened_knn.hpp"
#include "search/knn.hpp"

namespace {

using namespace sorvela::testing;
using sorvela::DistanceCalculator;
using sorvela::Matrix;
using sorvela::isa::Level;

struct Data {
    std::string name;
    Matrix rows;
    std::vector<float> all;  // n x n: d(i, j) of row i to row j, exact

    std::size_t n() const { return rows.rows; }
    std::size_t dim() const { return rows.cols; }
};

Data make(std::string name, Matrix rows) {
    Data d{std::move(name), std::move(rows), {}};
    d.all.resize(d.n() * d.n());
    for (std::size_t i = 0; i < d.n(); ++i) {
        for (std::size_t j = 0; j < d.n(); ++j) d.all[i * d.n() + j] = exact_distance(d.rows.row(i), d.rows.row(j), d.dim());
    }
    return d;
}

std::vector<Data> data_sets() {
    std::mt19937 rng(20261217);
    std::vector<Data> out;
    for (std::size_t dim : {7u, 33u, 130u}) {
        Matrix m = low_rank_rows(700, dim, dim, rng, 0.0f);  // clusters in every direction
        add_hard_rows(m);
        out.push_back(make("clusters with hard rows, " + std::to_string(dim) + " wide", std::move(m)));
    }
    for (std::size_t dim : {64u, 130u}) {
        Matrix m = low_rank_rows(1500, dim, 5, rng);
        add_hard_rows(m);
        out.push_back(make("rank 5 with hard rows, " + std::to_string(dim) + " wide", std::move(m)));
    }
    for (std::size_t dim : {16u, 61u, 256u}) out.push_back(make("pairs one ulp apart, " + std::to_string(dim) + " wide", ulp_pairs(150, dim, rng)));
    out.push_back(make("shells on a subspace, 96 wide", with_shells(low_rank_rows(300, 96, 8, rng, 0.0f), 37, 30)));
    out.push_back(make("within rounding of one point, 96 wide", one_point(300, 96, rng)));
    out.push_back(make("small integers, 96 wide", integer_rows(400, 96, rng)));
    return out;
}

// The rows a lowering screen is asked about: the hard ones, repeats, and some others.
std::vector<std::uint64_t> queries_of(const Data& d) {
    std::vector<std::uint64_t> out{0, 3, 7, 5, 3};
    for (std::uint64_t a = 10; a < 18 && a < d.n(); ++a) out.push_back(a);
    out.push_back(d.n() / 2);
    out.push_back(d.n() - 1);
    return out;
}

// Lowering bounds (from 1e8) by the queries' distances, then bounds a hair above, at and
// below the last query's exact distances lowered once more: after each step, every bound.
using Lower = std::function<void(std::uint64_t a, float* limits)>;
std::vector<float> lowering(const Data& d, const Lower& lower) {
    std::vector<float> limits(d.n(), 1e8f), out;
    for (std::uint64_t a : queries_of(d)) {
        lower(a, limits.data());
        out.insert(out.end(), limits.begin(), limits.end());
    }
    const std::uint64_t a = queries_of(d).back();
    for (std::size_t i = 0; i < d.n(); ++i) {
        const float e = d.all[a * d.n() + i];
        limits[i] = i % 3 == 0 ? std::nextafter(e, INFINITY) : (i % 3 == 1 ? e : e * 0.999f);
    }
    lower(a, limits.data());
    out.insert(out.end(), limits.begin(), limits.end());
    return out;
}

std::vector<float> exact_lowering(const Data& d) {
    return lowering(d, [&](std::uint64_t a, float* limits) {
        for (std::size_t i = 0; i < d.n(); ++i) limits[i] = std::min(limits[i], d.all[a * d.n() + i]);
    });
}

// The same with every query row's picks taken in at once, then the hair-close bounds of
// the last query row (the lowering of several picks in one pass over the codes).
using LowerMany = std::function<void(const std::vector<std::uint64_t>& rows, float* limits)>;
std::vector<float> lowering_at_once(const Data& d, const LowerMany& lower) {
    std::vector<float> limits(d.n(), 1e8f), out;
    const std::vector<std::uint64_t> queries = queries_of(d);
    lower(queries, limits.data());
    out.insert(out.end(), limits.begin(), limits.end());
    const std::uint64_t a = queries.back();
    for (std::size_t i = 0; i < d.n(); ++i) {
        const float e = d.all[a * d.n() + i];
        limits[i] = i % 3 == 0 ? std::nextafter(e, INFINITY) : (i % 3 == 1 ? e : e * 0.999f);
    }
    lower({a}, limits.data());
    out.insert(out.end(), limits.begin(), limits.end());
    return out;
}

std::vector<float> exact_lowering_at_once(const Data& d) {
    return lowering_at_once(d, [&](const std::vector<std::uint64_t>& rows, float* limits) {
        for (std::uint64_t a : rows) {
            for (std::size_t i = 0; i < d.n(); ++i) limits[i] = std::min(limits[i], d.all[a * d.n() + i]);
        }
    });
}

// Query rows for the nearest-row search: some rows of the set, some moved by a hair.
Matrix query_rows(const Data& d) {
    Matrix q(0, d.dim());
    for (std::size_t i = 0; i < d.n(); i += 7) q.values.insert(q.values.end(), d.rows.row(i), d.rows.row(i) + d.dim());
    for (std::size_t i = 1; i < d.n(); i += 11) {
        q.values.insert(q.values.end(), d.rows.row(i), d.rows.row(i) + d.dim());
        q.values[q.values.size() - d.dim()] += 1e-6f;
    }
    q.rows = q.values.size() / std::max<std::size_t>(d.dim(), 1);
    return q;
}

std::vector<float> exact_nearest(const Data& d) {
    const Matrix q = query_rows(d);
    std::vector<float> out(q.rows);
    for (std::size_t i = 0; i < q.rows; ++i) {
        float best = INFINITY;
        for (std::size_t j = 0; j < d.n(); ++j) best = std::min(best, exact_distance(q.row(i), d.rows.row(j), d.dim()));
        out[i] = best;
    }
    return out;
}

std::vector<float> nearest(const Data& d, sorvela::Screen screen, Level level) {
    const Set q = as_set(query_rows(d));
    const Set b = as_set(d.rows);
    const sorvela::KnnInput in{q.x.data(), q.h.data(), q.n, b.x.data(), b.h.data(), b.n, b.dim};
    std::vector<float> out(q.n, -1.0f);
    sorvela::nearest_distances(in, out.data(), screen, level);
    return out;
}

// Every row's k smallest distances to the others, its own counted as FLT_MAX, ascending.
constexpr std::size_t kNeighbours = 7;
std::vector<float> exact_neighbours(const Data& d) {
    std::vector<float> out;
    for (std::size_t i = 0; i < d.n(); ++i) {
        std::vector<float> row(d.all.begin() + static_cast<long>(i * d.n()), d.all.begin() + static_cast<long>((i + 1) * d.n()));
        row[i] = FLT_MAX;
        std::sort(row.begin(), row.end());
        out.insert(out.end(), row.begin(), row.begin() + static_cast<long>(kNeighbours));
    }
    return out;
}

struct Screen {
    std::string name;
    std::function<bool(const Data&)> applies;
    std::function<std::vector<float>(const Data&, Level)> run;
    std::function<std::vector<float>(const Data&)> exact;
};

std::vector<Screen> screens() {
    auto any = [](const Data&) { return true; };
    auto projectable = [](const Data& d) { return d.dim() >= 64 && d.n() >= 32; };
    return {
        {"8-bit lowering", any,
         [](const Data& d, Level level) {
             const DistanceCalculator c(d.rows);
             const sorvela::DistanceScreen screen(c, level);
             return lowering(d, [&](std::uint64_t a, float* limits) { screen.lower_to_distances_from_row(c, a, limits); });
         },
         exact_lowering},
        {"8-bit lowering, many rows at once", any,
         [](const Data& d, Level level) {
             const DistanceCalculator c(d.rows);
             const sorvela::DistanceScreen screen(c, level);
             return lowering_at_once(d, [&](const std::vector<std::uint64_t>& rows, float* limits) {
                 std::vector<const float*> xs;
                 std::vector<float> hs;
                 for (std::uint64_t a : rows) {
                     xs.push_back(c.embeddings().row(a));
                     hs.push_back(c.half_squared_norms()[a]);
                 }
                 screen.lower_to_distances_to_many(c, xs.data(), hs.data(), xs.size(), limits);
             });
         },
         exact_lowering_at_once},
        {"projection lowering", projectable,
         [](const Data& d, Level level) {
             const DistanceCalculator c(d.rows);
             const auto screen = sorvela::ProjectionScreen::build(c, {0, 16});
             if (!screen) return std::vector<float>{};  // rows without spread: nothing to check
             return lowering(d, [&](std::uint64_t a, float* limits) {
                 std::vector<float> radii;
                 screen->compute_radii(limits, radii);
                 screen->lower_to_distances_from_row(c, a, limits, radii.data(), level);
             });
         },
         exact_lowering},
        {"nearest row, screened", any, [](const Data& d, Level level) { return nearest(d, sorvela::Screen::always, level); },
         exact_nearest},
        {"nearest row, screened in leading directions", any,
         [](const Data& d, Level level) { return nearest(d, sorvela::Screen::projected, level); }, exact_nearest},
        {"nearest row, exact", any, [](const Data& d, Level level) { return nearest(d, sorvela::Screen::never, level); },
         exact_nearest},
        {"screened k-nearest", projectable,
         [](const Data& d, Level level) {
             const DistanceCalculator c(d.rows);
             sorvela::ScreenedKnnOptions options;
             options.min_rows = 0;
             options.dims = 16;
             options.always = true;
             options.level = level;
             std::vector<float> out(d.n() * kNeighbours, -1.0f);
             if (!sorvela::screened_nearest_distances(c, kNeighbours, out.data(), options)) return std::vector<float>{};
             return out;
         },
         exact_neighbours},
        {"byte-screened k-nearest", [](const Data& d) { return d.n() > kNeighbours; },
         [](const Data& d, Level level) {
             const Set s = as_set(d.rows);
             const sorvela::KnnInput in{s.x.data(), s.h.data(), s.n, s.x.data(), s.h.data(), s.n, s.dim};
             std::vector<float> out(d.n() * kNeighbours, -1.0f);
             if (!sorvela::screened_k_nearest(in, kNeighbours, out.data(), sorvela::Screen::always, level)) {
                 return std::vector<float>{};  // rows it does not take
             }
             return out;
         },
         exact_neighbours},
        {"blocked k-nearest", any,
         [](const Data& d, Level level) {
             const Set s = as_set(d.rows);
             const sorvela::KnnInput in{s.x.data(), s.h.data(), s.n, s.x.data(), s.h.data(), s.n, s.dim};
             std::vector<float> out(d.n() * kNeighbours, -1.0f);
             sorvela::k_nearest(in, kNeighbours, sorvela::SameIndex::largest_finite, out.data(), nullptr, {16, 64, 48},
                                level);
             return out;
         },
         exact_neighbours},
    };
}

// The nearest-row search at sizes around its blocks: partial groups of query rows, partial
// blocks of base rows, one base row, widths that are not a multiple of the lanes.
void nearest_at_every_size() {
    std::mt19937 rng(7);
    for (std::size_t nq : {1u, 5u, 259u}) {
        for (std::size_t nb : {1u, 63u, 64u, 130u}) {
            for (std::size_t dim : {1u, 7u, 64u}) {
                const Set q = as_set(normal_rows(nq, dim, rng, 3.0f));
                const Set b = as_set(normal_rows(nb, dim, rng, 3.0f));
                std::vector<float> want(nq, INFINITY);
                for (std::size_t i = 0; i < nq; ++i) {
                    for (std::size_t j = 0; j < nb; ++j) want[i] = std::min(want[i], exact_distance(q.row(i), b.row(j), dim));
                }
                const sorvela::KnnInput in{q.x.data(), q.h.data(), nq, b.x.data(), b.h.data(), nb, dim};
                for (Level level : levels()) {
                    for (auto screen : {sorvela::Screen::always, sorvela::Screen::projected, sorvela::Screen::never}) {
                        std::vector<float> got(nq, -1.0f);
                        sorvela::nearest_distances(in, got.data(), screen, level);
                        check(differences(got, want).count == 0,
                              "nearest row, " + std::to_string(nq) + " x " + std::to_string(nb) + " x " +
                                  std::to_string(dim) + ", " + level_name(level));
                    }
                }
            }
        }
    }
}

// The automatic nearest-row search on keys and queries near a subspace, large enough for it
// to code both in their leading directions, with hard rows among both: the exact path's
// values at every level; on rows with no leading directions it codes them as they are.
void nearest_in_leading_directions() {
    std::mt19937 rng(13);
    constexpr std::size_t kQueries = 1024, kKeys = 16384, kDim = 128;
    Matrix keys = low_rank_rows(kKeys, kDim, 12, rng, 0.01f);
    Matrix queries = low_rank_rows(kQueries, kDim, 12, rng, 0.01f);
    add_hard_rows(keys);
    add_hard_rows(queries);
    std::copy(queries.row(5), queries.row(5) + kDim, keys.row(100));  // a key on a query
    const Set k = as_set(keys), q = as_set(queries);
    const sorvela::KnnInput in{k.x.data(), k.h.data(), kKeys, q.x.data(), q.h.data(), kQueries, kDim};
    check(sorvela::screen_directions(in) == 32, "leading directions of rank-12 rows");
    for (Level level : levels()) {
        std::vector<float> want(kKeys, -1.0f), got(kKeys, -1.0f);
        sorvela::nearest_distances(in, want.data(), sorvela::Screen::never, level);
        sorvela::nearest_distances(in, got.data(), sorvela::Screen::automatic, level);
        check(differences(got, want).count == 0, "nearest row in leading directions, " + level_name(level));
    }
    const Set flat_keys = as_set(normal_rows(kKeys, kDim, rng, 1.0f));
    const Set flat_queries = as_set(normal_rows(kQueries, kDim, rng, 1.0f));
    const sorvela::KnnInput flat{flat_keys.x.data(), flat_keys.h.data(), kKeys, flat_queries.x.data(),
                                 flat_queries.h.data(), kQueries, kDim};
    check(sorvela::screen_directions(flat) == 0, "no leading directions of independent normal rows");
}

// The byte-screened k-nearest search over several blocks of rows (pairs of blocks, each
// bounded once for both sides), a last block of rows that is not a whole number of code
// blocks, repeated rows: the blocked search's values, with the rows coded as they are and,
// on a set large enough for it, in their leading directions.
void k_nearest_over_blocks() {
    std::mt19937 rng(11);
    struct Case {
        std::size_t n, dim, rank;
        bool projected;
        float noise;  // in the tails of projected rows, enough for their bounds to need them
    };
    for (const Case& c : {Case{2100, 700, 40, false, 0.05f}, Case{6000, 128, 24, true, 1.5f}}) {
        Matrix m = low_rank_rows(c.n, c.dim, c.rank, rng, c.noise);
        for (std::size_t i = 0; i < c.n; i += 97) std::copy(m.row(i), m.row(i) + c.dim, m.row((i * 7 + 3) % c.n));
        const Set s = as_set(m);
        const sorvela::KnnInput in{s.x.data(), s.h.data(), s.n, s.x.data(), s.h.data(), s.n, s.dim};
        const std::string name = std::to_string(c.n) + " x " + std::to_string(c.dim);
        check((sorvela::k_screen_directions(in) > 0) == c.projected, "k-nearest screen's directions, " + name);
        for (std::size_t k : {1u, 10u}) {
            std::vector<float> want(s.n * k);
            sorvela::k_nearest(in, k, sorvela::SameIndex::largest_finite, want.data(), nullptr);
            for (Level level : levels()) {
                for (sorvela::Seeds seeds : {sorvela::Seeds::never, sorvela::Seeds::always}) {
                    if (seeds == sorvela::Seeds::always && k == 1) continue;  // seeded: k = 10, rows as they are and projected
                    std::vector<float> got(s.n * k, -1.0f);
                    check(sorvela::screened_k_nearest(in, k, got.data(), sorvela::Screen::always, level, seeds) &&
                              differences(got, want).count == 0,
                          "byte-screened k-nearest over blocks, " + name + ", k = " + std::to_string(k) + ", " +
                              level_name(level) + (seeds == sorvela::Seeds::always ? ", seeded" : ""));
                }
            }
        }
    }
    // Enough blocks for the automatic choice of seeds to probe the rows first.
    Matrix m = low_rank_rows(32 * 1024, 16, 16, rng, 0.0f);
    const Set s = as_set(m);
    const sorvela::KnnInput in{s.x.data(), s.h.data(), s.n, s.x.data(), s.h.data(), s.n, s.dim};
    std::vector<float> want(s.n * 10), got(s.n * 10, -1.0f);
    sorvela::k_nearest(in, 10, sorvela::SameIndex::largest_finite, want.data(), nullptr);
    check(sorvela::screened_k_nearest(in, 10, got.data(), sorvela::Screen::always) && differences(got, want).count == 0,
          "byte-screened k-nearest, 32,768 x 16, seeds chosen by the probe");
}

}  // namespace

int main() {
    nearest_at_every_size();
    nearest_in_leading_directions();
    k_nearest_over_blocks();
    const std::vector<Screen> table = screens();
    for (const Data& d : data_sets()) {
        for (const Screen& screen : table) {
            if (!screen.applies(d)) continue;
            const std::vector<float> want = screen.exact(d);
            for (Level level : levels()) {
                const std::vector<float> got = screen.run(d, level);
                if (got.empty()) continue;  // the screen declined these rows
                check(differences(got, want).count == 0,
                      screen.name + ", " + d.name + ", " + level_name(level) + ": " + differences(got, want).describe(got, want));
            }
        }
    }
    return sorvela::testing::finish("screens against the exact computation");
}
