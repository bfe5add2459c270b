// The screened k-nearest search declines rows where it cannot pay and leaves the output
// alone; where it runs, its values are exact (on hard rows: the screen table).

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "fixtures.hpp"
#include "distance/distance_calculator.hpp"
#include "screens/nearest.hpp"
#include "screens/screened_knn.hpp"

namespace {

using sorvela::testing::check;

// Width of the generated rows, except the narrow set in test_declines, which sets its own width of
// 32.
constexpr std::size_t kDim = 96;

// Every row's distances, own row at FLT_MAX, ascending (n x n).
std::vector<float> sorted_distances(const sorvela::DistanceCalculator& c) {
    const std::size_t n = c.size();
    const auto& h = c.half_squared_norms();
    std::vector<float> out(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        float* row = out.data() + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            // Half the squared distance, from |a-b|^2 / 2 = |a|^2 / 2 + |b|^2 / 2 - a.b. The order
            // of the operations matters: the results are compared bit for bit, and another
            // grouping could round differently.
            const float d = (h[j] - sorvela::testing::fused_dot(c.embeddings().row(i), c.embeddings().row(j), c.dim())) + h[i];
            // Rounding can leave a tiny negative value for near-equal rows. The comparison is also
            // false for NaN, so NaN becomes 0 and the sort below keeps a valid ordering.
            row[j] = d > 0.0f ? d : 0.0f;
        }
        // Puts the row itself behind its finite distances, so it can only show up among the first
        // k when k reaches n.
        row[i] = FLT_MAX;
        std::sort(row, row + n);
    }
    return out;
}

// The first k of every row.
std::vector<float> first_k(const std::vector<float>& sorted, std::size_t n, std::size_t k) {
    std::vector<float> out(n * k);
    // Needs k <= n: a larger k would run on into the next row's distances.
    for (std::size_t i = 0; i < n; ++i) std::copy_n(sorted.begin() + static_cast<long>(i * n), k, out.begin() + static_cast<long>(i * k));
    return out;
}

// Rows near an 8-dimensional subspace: clusters, a little noise off it, then the cases at
// the bound's edges.
std::vector<std::vector<float>> clustered(std::size_t n, std::uint32_t seed, float noise) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> basis(8, std::vector<float>(kDim));
    for (auto& b : basis) {
        for (float& v : b) v = normal(rng);
    }
    std::vector<std::vector<float>> centres(6, std::vector<float>(8));
    for (auto& c : centres) {
        for (float& v : c) v = 3.0f * normal(rng);
    }
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < n; ++i) {
        // Centres are dealt out in turn, so rows 0, 6, 12 and so on share one; 600 rows make six
        // clusters of 100.
        std::vector<float> z = centres[i % centres.size()];
        for (float& v : z) v += 0.3f * normal(rng);
        std::vector<float> x(kDim, 0.0f);
        for (std::size_t a = 0; a < 8; ++a) {
            for (std::size_t j = 0; j < kDim; ++j) x[j] += z[a] * basis[a][j];
        }
        // The only part of a row that leaves the 8-dimensional subspace, up to rounding.
        for (float& v : x) v += noise * normal(rng);
        rows.push_back(x);
    }
    return rows;
}

using Rows = std::vector<std::vector<float>>;

// The screen declines rows where it cannot pay, leaving the output alone.
void test_declines() {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    Rows gaussian(600, Rows::value_type(kDim));
    for (auto& r : gaussian) {
        for (float& v : r) v = normal(rng);
    }
    Rows unbounded = clustered(600, 6, 0.01f);
    // Rows 0, 7, ..., 133 get an infinite coordinate, 20 of the 600, so their norms are not
    // finite.
    for (std::size_t i = 0; i < 20; ++i) unbounded[i * 7][0] = std::numeric_limits<float>::infinity();
    // Only the first coordinate varies, so the spread lies in a single direction and a lack of
    // strong directions cannot explain the refusal.
    Rows narrow(600, Rows::value_type(32, 1.0f));
    for (auto& r : narrow) r[0] = normal(rng);
    const Rows embedded = clustered(600, 7, 0.001f);
    struct Expectation {
        const char* name;
        const Rows* rows;
        std::size_t min_rows;
        bool screened;
    };
    // The embedded rows appear twice: a minimum of 601 is one more than the 600 rows, while 0 lets
    // the same rows through.
    for (const Expectation& e : {Expectation{"gaussian rows", &gaussian, 0, false},
                                 Expectation{"many rows without a bound", &unbounded, 0, false},
                                 Expectation{"narrow rows", &narrow, 0, false},
                                 Expectation{"fewer rows than the minimum", &embedded, 601, false},
                                 Expectation{"rows near a subspace", &embedded, 0, true}}) {
        const sorvela::DistanceCalculator calculator(sorvela::testing::make_matrix(*e.rows));
        sorvela::ScreenedKnnOptions options;
        options.min_rows = e.min_rows;
        // Distances are never negative, so -1 marks entries the search has not written.
        std::vector<float> got(calculator.size() * 5, -1.0f);
        const bool screened = sorvela::screened_nearest_distances(calculator, 5, got.data(), options);
        check(screened == e.screened, std::string(e.name) + ": screened " + std::to_string(screened));
        // Branches on what the search reported, not on what was expected, so a wrong decision
        // still has its output checked.
        if (!screened) {
            check(std::all_of(got.begin(), got.end(), [](float v) { return v == -1.0f; }),
                  std::string(e.name) + ": output untouched");
        } else {
            const std::vector<float> expected = first_k(sorted_distances(calculator), calculator.size(), 5);
            check(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)) == 0,
                  std::string(e.name) + ": exact values");
        }
    }
}

}  // namespace

int main() {
    test_declines();
    return sorvela::testing::finish("screened k-nearest");
}
