// The screened k-nearest distances against a brute force that sums every product in index
// order with fused multiply-adds: the same bits are required, on every kernel version, on
// rows built to sit at the edges of the bound (near ties at the k-th distance, copies,
// rows without a bound, one cluster holding everything).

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
#include "rows.hpp"
#include "distance/distance_calculator.hpp"
#include "screens/nearest.hpp"
#include "screens/screened_knn.hpp"

namespace {

using sorvela::testing::check;

constexpr std::size_t kDim = 96;

float fused_dot(const float* a, const float* b, std::size_t dim) {
    float acc = 0.0f;
    for (std::size_t i = 0; i < dim; ++i) acc = std::fma(a[i], b[i], acc);
    return acc;
}

// Every row's distances, own row at FLT_MAX, ascending (n x n).
std::vector<float> sorted_distances(const sorvela::DistanceCalculator& c) {
    const std::size_t n = c.size();
    const auto& h = c.half_squared_norms();
    std::vector<float> out(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        float* row = out.data() + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            const float d = (h[j] - fused_dot(c.embeddings().row(i), c.embeddings().row(j), c.dim())) + h[i];
            row[j] = d > 0.0f ? d : 0.0f;
        }
        row[i] = FLT_MAX;
        std::sort(row, row + n);
    }
    return out;
}

// The first k of every row.
std::vector<float> first_k(const std::vector<float>& sorted, std::size_t n, std::size_t k) {
    std::vector<float> out(n * k);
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
        std::vector<float> z = centres[i % centres.size()];
        for (float& v : z) v += 0.3f * normal(rng);
        std::vector<float> x(kDim, 0.0f);
        for (std::size_t a = 0; a < 8; ++a) {
            for (std::size_t j = 0; j < kDim; ++j) x[j] += z[a] * basis[a][j];
        }
        for (float& v : x) v += noise * normal(rng);
        rows.push_back(x);
    }
    return rows;
}

// Rows on a sphere around row `centre` (within the subspace, so the bound is tight): its
// distances to them agree up to rounding, and the k-th falls among them.
void add_shell(std::vector<std::vector<float>>& rows, std::size_t centre, std::size_t count, std::mt19937& rng) {
    std::normal_distribution<float> normal;
    const std::vector<float> c = rows[centre];
    for (std::size_t s = 0; s < count; ++s) {
        const std::vector<float>& a = rows[(centre + 1 + s) % rows.size()];
        std::vector<float> v(kDim);
        double norm = 0.0;
        for (std::size_t j = 0; j < kDim; ++j) {
            v[j] = a[j] - c[j];
            norm += static_cast<double>(v[j]) * v[j];
        }
        const float scale = static_cast<float>(0.5 / std::sqrt(norm));
        std::vector<float> x(kDim);
        for (std::size_t j = 0; j < kDim; ++j) x[j] = c[j] + scale * v[j];
        rows.push_back(x);
    }
}

using Rows = std::vector<std::vector<float>>;

struct Case {
    std::string name;
    Rows rows;
};

std::vector<Case> hard_cases() {
    std::vector<Case> cases;
    std::mt19937 rng(11);
    {
        Rows rows = clustered(500, 1, 0.01f);
        add_shell(rows, 3, 40, rng);
        add_shell(rows, 100, 12, rng);
        cases.push_back({"shells: near ties at the k-th distance", rows});
    }
    {
        // On the subspace itself the bounds are within rounding of the distances.
        Rows rows = clustered(400, 8, 0.0f);
        for (std::size_t c = 0; c < 400; c += 37) add_shell(rows, c, 30, rng);
        cases.push_back({"shells on the subspace: bounds at the distances", rows});
    }
    {
        Rows rows = clustered(500, 2, 0.001f);
        for (std::size_t i = 0; i < 30; ++i) rows.push_back(rows[i]);           // copies
        for (std::size_t i = 0; i < 5; ++i) rows.push_back(Rows::value_type(kDim, 0.0f));  // zero rows
        cases.push_back({"copies and zero rows", rows});
    }
    {
        Rows rows = clustered(500, 3, 0.02f);
        rows[7][5] = std::numeric_limits<float>::quiet_NaN();
        rows[8][0] = std::numeric_limits<float>::infinity();
        for (float& v : rows[9]) v *= 1e17f;  // no bound, distances finite
        rows[10].assign(kDim, 0.0f);
        rows[10][1] = 3e19f;                  // distances overflow
        rows[11].assign(kDim, 0.0f);
        rows[11][1] = -3e19f;
        cases.push_back({"rows without a bound", rows});
    }
    {
        // Every row within rounding of one point: every distance is a residue.
        Rows rows = clustered(300, 4, 0.0f);
        for (auto& r : rows) {
            for (std::size_t j = 0; j < kDim; ++j) r[j] = rows[0][j] + 1e-6f * r[j];
        }
        cases.push_back({"one cluster holding everything", rows});
    }
    {
        // Small integers on a few axes: exact products, many equal distances.
        Rows rows;
        std::uniform_int_distribution<int> small(-2, 2);
        for (std::size_t i = 0; i < 400; ++i) {
            Rows::value_type x(kDim, 0.0f);
            for (std::size_t j = 0; j < 20; ++j) x[j] = static_cast<float>(small(rng));
            rows.push_back(x);
        }
        cases.push_back({"integers: exact ties", rows});
    }
    return cases;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_case(const Case& c) {
    const sorvela::DistanceCalculator calculator(sorvela::testing::make_matrix(c.rows));
    const std::vector<float> sorted = sorted_distances(calculator);
    for (std::size_t k : {1u, 7u, 20u}) {
        const std::vector<float> expected = first_k(sorted, calculator.size(), k);
        for (std::size_t dims : {16u, 24u}) {
            for (std::size_t version = 0; version < sorvela::screened_knn_versions(); ++version) {
                sorvela::ScreenedKnnOptions options;
                options.min_rows = 0;
                options.dims = dims;
                options.always = true;
                options.version = version;
                std::vector<float> got(expected.size(), -1.0f);
                const bool screened = sorvela::screened_nearest_distances(calculator, k, got.data(), options);
                const std::string what =
                    c.name + ", k " + std::to_string(k) + ", " + std::to_string(dims) + " coordinates, version " +
                    std::to_string(version);
                check(screened, what + ": screened");
                if (!screened) continue;
                std::size_t wrong = 0, first = 0;
                for (std::size_t i = got.size(); i-- > 0;) {
                    if (!same_bits(got[i], expected[i])) ++wrong, first = i;
                }
                check(wrong == 0, what + ": " + std::to_string(wrong) + " values differ, first at row " +
                                      std::to_string(first / k) + ": " + std::to_string(got[first]) + " vs " +
                                      std::to_string(expected[first]));
            }
        }
    }
}

// The screen declines rows where it cannot pay, leaving the output alone.
void test_declines() {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    Rows gaussian(600, Rows::value_type(kDim));
    for (auto& r : gaussian) {
        for (float& v : r) v = normal(rng);
    }
    Rows unbounded = clustered(600, 6, 0.01f);
    for (std::size_t i = 0; i < 20; ++i) unbounded[i * 7][0] = std::numeric_limits<float>::infinity();
    Rows narrow(600, Rows::value_type(32, 1.0f));
    for (auto& r : narrow) r[0] = normal(rng);
    const Rows embedded = clustered(600, 7, 0.001f);
    struct Expectation {
        const char* name;
        const Rows* rows;
        std::size_t min_rows;
        bool screened;
    };
    for (const Expectation& e : {Expectation{"gaussian rows", &gaussian, 0, false},
                                 Expectation{"many rows without a bound", &unbounded, 0, false},
                                 Expectation{"narrow rows", &narrow, 0, false},
                                 Expectation{"fewer rows than the minimum", &embedded, 601, false},
                                 Expectation{"rows near a subspace", &embedded, 0, true}}) {
        const sorvela::DistanceCalculator calculator(sorvela::testing::make_matrix(*e.rows));
        sorvela::ScreenedKnnOptions options;
        options.min_rows = e.min_rows;
        std::vector<float> got(calculator.size() * 5, -1.0f);
        const bool screened = sorvela::screened_nearest_distances(calculator, 5, got.data(), options);
        check(screened == e.screened, std::string(e.name) + ": screened " + std::to_string(screened));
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
    for (const Case& c : hard_cases()) check_case(c);
    test_declines();
    return sorvela::testing::finish("screened k-nearest");
}
