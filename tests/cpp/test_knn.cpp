// The blocked k-nearest search against a brute-force search, on seeded random data.
// Small integer values keep every product and sum exact, so distances and indices
// (ties included) must agree bit for bit whatever the blocking and the summation order.

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "rows.hpp"
#include "distance/float_sum.hpp"
#include "distance/knn.hpp"
#include "distance/panic.hpp"

namespace {

using sorvela::testing::check;

using sorvela::testing::Set;

Set make_set(std::size_t n, std::size_t dim, std::mt19937& rng, bool integers, int duplicates) {
    Set s{n, dim, std::vector<float>(n * dim), std::vector<float>(n)};
    std::uniform_int_distribution<int> small(-3, 3);
    std::normal_distribution<float> normal;
    for (auto& v : s.x) v = integers ? static_cast<float>(small(rng)) : normal(rng);
    std::uniform_int_distribution<std::size_t> pick(0, n == 0 ? 0 : n - 1);
    for (int c = 0; c < duplicates && n > 1; ++c) {
        const std::size_t a = pick(rng), b = pick(rng);
        std::copy_n(s.x.begin() + static_cast<long>(a * dim), dim, s.x.begin() + static_cast<long>(b * dim));
    }
    for (std::size_t i = 0; i < n; ++i) {
        float dot = 0.0f;
        for (std::size_t j = 0; j < dim; ++j) dot += s.x[i * dim + j] * s.x[i * dim + j];
        s.h[i] = 0.5f * dot;
    }
    return s;
}

// Every distance of query q, the own row handled as `same` says, sorted by (distance, index).
std::vector<std::pair<float, std::uint32_t>> brute_force_row(const Set& qs, const Set& bs, std::size_t q,
                                                             sorvela::SameIndex same) {
    std::vector<std::pair<float, std::uint32_t>> all;
    for (std::size_t b = 0; b < bs.n; ++b) {
        float dot = 0.0f;
        for (std::size_t j = 0; j < bs.dim; ++j) dot += qs.x[q * qs.dim + j] * bs.x[b * bs.dim + j];
        float d = (bs.h[b] - dot) + qs.h[q];
        d = d > 0.0f ? d : 0.0f;
        if (b == q && same == sorvela::SameIndex::skip) continue;
        if (b == q && same == sorvela::SameIndex::largest_finite) d = FLT_MAX;
        all.emplace_back(d, static_cast<std::uint32_t>(b));
    }
    std::sort(all.begin(), all.end());
    return all;
}

const char* name(sorvela::SameIndex same) {
    switch (same) {
        case sorvela::SameIndex::candidate: return "candidate";
        case sorvela::SameIndex::skip: return "skip";
        default: return "largest_finite";
    }
}

void compare_with_brute_force(const Set& qs, const Set& bs, bool one_set, std::size_t k,
                              sorvela::SameIndex same, const sorvela::KnnBlocking& blocking,
                              const std::string& label) {
    sorvela::KnnInput in{qs.x.data(), qs.h.data(), qs.n, bs.x.data(), bs.h.data(), bs.n, bs.dim};
    if (one_set) in = {bs.x.data(), bs.h.data(), bs.n, bs.x.data(), bs.h.data(), bs.n, bs.dim};
    std::vector<float> dist(qs.n * k, -1.0f), dist_only(qs.n * k, -1.0f);
    std::vector<std::uint32_t> idx(qs.n * k, 0xFFFFFFFFu);
    sorvela::k_nearest(in, k, same, dist.data(), idx.data(), blocking);
    sorvela::k_nearest(in, k, same, dist_only.data(), nullptr, blocking);
    bool ok = dist == dist_only;
    for (std::size_t q = 0; q < qs.n && ok; ++q) {
        const auto want = brute_force_row(qs, bs, q, same);
        for (std::size_t j = 0; j < k; ++j) {
            ok = ok && dist[q * k + j] == want[j].first && idx[q * k + j] == want[j].second;
        }
    }
    check(ok, label + " k=" + std::to_string(k) + " same=" + name(same) + " blocks=" +
                  std::to_string(blocking.query_rows) + "/" + std::to_string(blocking.base_rows) + "/" +
                  std::to_string(blocking.self_rows));
}

void exact_results_for_every_blocking() {
    std::mt19937 rng(7);
    const std::vector<sorvela::KnnBlocking> blockings = {{1, 1, 1}, {2, 3, 2}, {3, 5, 4}, {7, 4, 6}, {}};
    const std::vector<std::pair<std::size_t, std::size_t>> shapes = {{1, 3}, {2, 1}, {3, 4}, {9, 0}, {20, 5}, {53, 17}};
    for (const auto& [n, dim] : shapes) {
        const Set base = make_set(n, dim, rng, true, static_cast<int>(n / 3));
        const Set copy = base;
        const Set queries = make_set(n + 2, dim, rng, true, 0);
        const std::string shape = "n=" + std::to_string(n) + " dim=" + std::to_string(dim);
        for (const auto& blocking : blockings) {
            for (auto same : {sorvela::SameIndex::candidate, sorvela::SameIndex::skip, sorvela::SameIndex::largest_finite}) {
                const std::size_t available = n - (same == sorvela::SameIndex::skip ? 1 : 0);
                for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{5}, available}) {
                    if (k == 0 || k > available) continue;
                    compare_with_brute_force(base, base, true, k, same, blocking, "self " + shape);
                    // The same rows behind other pointers take the path for two sets.
                    compare_with_brute_force(copy, base, false, k, same, blocking, "copy " + shape);
                }
            }
            for (std::size_t k : {std::size_t{1}, std::size_t{3}, n}) {
                if (k <= n) {
                    compare_with_brute_force(queries, base, false, k, sorvela::SameIndex::candidate,
                                             blocking, "two sets " + shape);
                }
            }
        }
    }
}

// Distances that overflow to +inf rank after the own row's FLT_MAX.
void infinite_distances_rank_after_the_own_row() {
    Set s{3, 1, {1.5e19f, -1.5e19f, 0.0f}, {}};
    for (float v : s.x) s.h.push_back(0.5f * (v * v));
    const Set copy = s;
    for (const auto& blocking : {sorvela::KnnBlocking{1, 1, 1}, sorvela::KnnBlocking{}}) {
        compare_with_brute_force(s, s, true, 2, sorvela::SameIndex::largest_finite, blocking, "overflow");
        compare_with_brute_force(copy, s, false, 2, sorvela::SameIndex::largest_finite, blocking, "overflow");
    }
    std::vector<float> dist(6);
    sorvela::KnnInput in{s.x.data(), s.h.data(), 3, s.x.data(), s.h.data(), 3, 1};
    sorvela::k_nearest(in, 2, sorvela::SameIndex::largest_finite, dist.data(), nullptr);
    check(dist[0] == s.h[0] && dist[1] == FLT_MAX, "row 0 keeps FLT_MAX before +inf");
}

// Real-valued data: the same bits on every call and with one or two threads, for both paths.
void same_bits_with_any_thread_count() {
    std::mt19937 rng(11);
    const Set base = make_set(700, 33, rng, false, 5);
    const Set queries = make_set(300, 33, rng, false, 0);
    for (const auto& blocking : {sorvela::KnnBlocking{16, 64, 48}, sorvela::KnnBlocking{}}) {
        for (bool one_set : {true, false}) {
            const Set& qs = one_set ? base : queries;
            sorvela::KnnInput in{qs.x.data(), qs.h.data(), qs.n, base.x.data(), base.h.data(), base.n, base.dim};
            const std::size_t k = 6;
            std::vector<std::vector<float>> dists;
            std::vector<std::vector<std::uint32_t>> idxs;
            for (int threads : {1, 2, 2, 1}) {
                omp_set_num_threads(threads);
                dists.emplace_back(qs.n * k);
                idxs.emplace_back(qs.n * k);
                const auto same = one_set ? sorvela::SameIndex::skip : sorvela::SameIndex::candidate;
                sorvela::k_nearest(in, k, same, dists.back().data(), idxs.back().data(), blocking);
            }
            bool same = true;
            for (std::size_t r = 1; r < dists.size(); ++r) same = same && dists[r] == dists[0] && idxs[r] == idxs[0];
            check(same, std::string("same bits with 1 and 2 threads, one_set=") + (one_set ? "yes" : "no"));
            // Against a reference in double precision: close distances, ascending rows.
            bool close = true;
            for (std::size_t q = 0; q < qs.n; ++q) {
                std::vector<double> all;
                for (std::size_t b = 0; b < base.n; ++b) {
                    if (one_set && b == q) continue;
                    double s = 0.0;
                    for (std::size_t j = 0; j < base.dim; ++j) {
                        const double diff = double(qs.x[q * base.dim + j]) - double(base.x[b * base.dim + j]);
                        s += diff * diff;
                    }
                    all.push_back(0.5 * s);
                }
                std::sort(all.begin(), all.end());
                for (std::size_t j = 0; j < k; ++j) {
                    close = close && std::fabs(dists[0][q * k + j] - all[j]) <= 1e-4 * (1.0 + all[j]);
                    if (j > 0) close = close && dists[0][q * k + j - 1] <= dists[0][q * k + j];
                }
            }
            check(close, std::string("close to double precision, one_set=") + (one_set ? "yes" : "no"));
        }
    }
    omp_set_num_threads(2);
}

// The block visitor sees every pair once, with the distance of the brute-force search.
void distance_blocks_cover_every_pair() {
    std::mt19937 rng(5);
    const Set base = make_set(23, 6, rng, true, 4);
    const Set queries = make_set(17, 6, rng, true, 0);
    for (const auto& blocking : {sorvela::KnnBlocking{1, 1, 1}, sorvela::KnnBlocking{4, 5, 1}, sorvela::KnnBlocking{}}) {
        std::vector<int> seen(queries.n * base.n, 0);
        bool same = true;
        sorvela::KnnInput in{queries.x.data(), queries.h.data(), queries.n, base.x.data(), base.h.data(), base.n, base.dim};
        sorvela::for_each_distance_block(in, [&](const sorvela::DistanceBlock& b) {
            for (std::size_t q = b.q0; q < b.q1; ++q) {
                const auto want = brute_force_row(queries, base, q, sorvela::SameIndex::candidate);
                for (std::size_t c = b.b0; c < b.b1; ++c) {
                    ++seen[q * base.n + c];
                    const float got = b.d[(q - b.q0) * (b.b1 - b.b0) + (c - b.b0)];
                    const auto it = std::find_if(want.begin(), want.end(), [&](const auto& p) { return p.second == c; });
                    same = same && it->first == got;
                }
            }
        }, blocking);
        check(same && std::all_of(seen.begin(), seen.end(), [](int v) { return v == 1; }),
              "distance blocks, query rows per block " + std::to_string(blocking.query_rows));
    }
}

void too_many_neighbours_panics() {
    Set s{3, 1, {0.0f, 1.0f, 2.0f}, {0.0f, 0.5f, 2.0f}};
    sorvela::KnnInput in{s.x.data(), s.h.data(), 3, s.x.data(), s.h.data(), 3, 1};
    std::vector<float> dist(12);
    bool panicked = false;
    try {
        sorvela::k_nearest(in, 3, sorvela::SameIndex::skip, dist.data(), nullptr);
    } catch (const sorvela::Panic&) {
        panicked = true;
    }
    check(panicked, "k above the candidates panics");
}

void pairwise_sum() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{300}, std::size_t{1000003}}) {
        std::vector<float> x(n);
        double want = 0.0;
        for (auto& v : x) {
            v = u(rng);
            want += v;
        }
        const float got = sorvela::sum_floats(x.data(), n);
        check(std::fabs(got - want) <= 1e-6 * (1.0 + want), "sum of " + std::to_string(n) + " floats");
        check(got == sorvela::sum_floats(x.data(), n), "sum is repeatable");
    }
}

}  // namespace

int main() {
    exact_results_for_every_blocking();
    infinite_distances_rank_after_the_own_row();
    same_bits_with_any_thread_count();
    distance_blocks_cover_every_pair();
    too_many_neighbours_panics();
    pairwise_sum();
    return sorvela::testing::finish("k-nearest search");
}
