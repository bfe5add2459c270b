// The nearest-row distances of every path against a brute force that sums each product
// in index order with fused multiply-adds: the same bits are required, on data built to
// sit at the edges of the screen's bound (near ties, duplicates, rows it cannot code).

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "rows.hpp"
#include "screens/nearest.hpp"

namespace {

using sorvela::testing::check;

using sorvela::testing::Set;

float fused_dot(const float* a, const float* b, std::size_t dim) {
    float acc = 0.0f;
    for (std::size_t i = 0; i < dim; ++i) acc = std::fma(a[i], b[i], acc);
    return acc;
}

void set_half_norms(Set& s) {
    s.h.resize(s.n);
    for (std::size_t i = 0; i < s.n; ++i) s.h[i] = 0.5f * fused_dot(s.row(i), s.row(i), s.dim);
}

Set normal_set(std::size_t n, std::size_t dim, std::mt19937& rng, float scale = 1.0f) {
    Set s{n, dim, std::vector<float>(n * dim), {}};
    std::normal_distribution<float> normal;
    for (auto& v : s.x) v = scale * normal(rng);
    return s;
}

std::vector<float> brute_force(const Set& q, const Set& b) {
    std::vector<float> out(q.n);
    for (std::size_t i = 0; i < q.n; ++i) {
        float best = 0.0f;
        for (std::size_t j = 0; j < b.n; ++j) {
            float d = (b.h[j] - fused_dot(q.row(i), b.row(j), q.dim)) + q.h[i];
            d = d > 0.0f ? d : 0.0f;
            if (j == 0 || d < best) best = d;
        }
        out[i] = best;
    }
    return out;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_every_path(const std::string& name, Set q, Set b) {
    set_half_norms(q);
    set_half_norms(b);
    const std::vector<float> expected = brute_force(q, b);
    const sorvela::KnnInput in{q.x.data(), q.h.data(), q.n, b.x.data(), b.h.data(), b.n, q.dim};
    // Every version of the screen, whether or not this processor would choose it, and the
    // exact paths this processor runs.
    std::vector<std::pair<sorvela::NearestPath, std::size_t>> runs;
    for (std::size_t v = 0; v < sorvela::nearest_screen_versions(); ++v) runs.emplace_back(sorvela::NearestPath::screen, v);
    for (sorvela::NearestPath path : sorvela::nearest_paths()) {
        if (path != sorvela::NearestPath::screen) runs.emplace_back(path, 0);
    }
    for (const auto& [path, version] : runs) {
        const char* names[] = {"screen", "exact AVX-512", "exact AVX2", "exact portable"};
        const std::string path_name = names[static_cast<int>(path)] + std::string(" ") + std::to_string(version);
        std::vector<float> got(q.n, -1.0f);
        sorvela::nearest_distances(in, got.data(), path, version);
        std::size_t wrong = 0, first = 0;
        for (std::size_t i = q.n; i-- > 0;) {
            if (!same_bits(got[i], expected[i])) {
                ++wrong;
                first = i;
            }
        }
        check(wrong == 0, name + " (" + path_name + "): " + std::to_string(wrong) + " rows differ, first " +
                              std::to_string(first) + ": " +
                              (wrong ? std::to_string(got[first]) + " vs " + std::to_string(expected[first]) : ""));
    }
}

// Base rows in tight clusters, queries beside them: many base rows within the screen's
// margin of the nearest one, so the exact products decide.
void near_ties(std::mt19937& rng) {
    for (std::size_t dim : {3u, 16u, 61u, 256u}) {
        Set b = normal_set(150, dim, rng);
        for (std::size_t j = 1; j < b.n; j += 2) {  // every odd row one ulp away from its neighbour
            std::memcpy(b.x.data() + j * dim, b.row(j - 1), dim * sizeof(float));
            float& v = b.x[j * dim + j % dim];
            v = std::nextafter(v, 2.0f * v + 1.0f);
        }
        Set q = normal_set(37, dim, rng);
        for (std::size_t i = 0; i < q.n; i += 3) {  // some queries on a base row, some a hair off it
            std::memcpy(q.x.data() + i * dim, b.row((i * 7) % b.n), dim * sizeof(float));
            if (i % 2 == 1) q.x[i * dim] += 1e-6f;
        }
        check_every_path("near ties, dim " + std::to_string(dim), q, b);
    }
}

// Rows the screen cannot code and rows at the edges of the float range.
void hard_values(std::mt19937& rng) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::size_t dim = 20;
    Set b = normal_set(70, dim, rng);
    Set q = normal_set(41, dim, rng);
    b.x[3 * dim + 5] = nan;
    b.x[4 * dim + 1] = inf;
    for (std::size_t i = 0; i < dim; ++i) b.x[5 * dim + i] = 0.0f;    // zero row
    for (std::size_t i = 0; i < dim; ++i) b.x[6 * dim + i] = 3e18f;   // too large to code
    for (std::size_t i = 0; i < dim; ++i) b.x[7 * dim + i] = 1e-39f;  // subnormal
    q.x[0 * dim + 2] = nan;
    q.x[1 * dim + 7] = -inf;
    for (std::size_t i = 0; i < dim; ++i) q.x[2 * dim + i] = 0.0f;
    for (std::size_t i = 0; i < dim; ++i) q.x[3 * dim + i] = -2e19f;
    for (std::size_t i = 0; i < dim; ++i) q.x[4 * dim + i] = 1e-40f;
    std::memcpy(q.x.data() + 5 * dim, b.row(9), dim * sizeof(float));
    check_every_path("NaN, infinite, zero, huge and subnormal rows", q, b);

    Set lone = normal_set(1, dim, rng);  // a single base row: every distance is the nearest
    check_every_path("one base row", normal_set(9, dim, rng), lone);

    Set mostly_bad = normal_set(30, dim, rng);  // too many rows to code: the screen steps aside
    for (std::size_t j = 0; j < 20; ++j) mostly_bad.x[j * dim] = inf;
    check_every_path("mostly uncodable base", normal_set(12, dim, rng), mostly_bad);

    Set keys = normal_set(300, dim, rng);  // a task of mostly uncodable query rows beside a clean one
    for (std::size_t i = 0; i < 200; ++i) keys.x[i * dim + i % dim] = i % 2 == 0 ? inf : 4e18f;
    check_every_path("mostly uncodable queries", keys, normal_set(50, dim, rng));
}

// Sizes around the blocks: partial groups of query rows, partial blocks of base rows,
// widths that are not a multiple of the lanes.
void sizes(std::mt19937& rng) {
    for (std::size_t nq : {1u, 5u, 259u}) {
        for (std::size_t nb : {1u, 63u, 64u, 130u}) {
            for (std::size_t dim : {1u, 7u, 64u}) {
                check_every_path("nq " + std::to_string(nq) + " nb " + std::to_string(nb) + " dim " +
                                     std::to_string(dim),
                                 normal_set(nq, dim, rng, 3.0f), normal_set(nb, dim, rng, 3.0f));
            }
        }
    }
}

}  // namespace

int main() {
    std::mt19937 rng(20261216);
    near_ties(rng);
    hard_values(rng);
    sizes(rng);
    return sorvela::testing::finish("test_nearest");
}
