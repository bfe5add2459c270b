// The blocked k-nearest search against a brute-force search that sums every product as
// the reference S does, on seeded random data: distances and indices
// (ties included) must agree bit for bit whatever the blocking, the thread count and
// BLAS's own order. Small integer values make many ties; real values and rows placed at
// nearly equal distances put the exact values close to the bounds of BLAS's products.

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "fixtures.hpp"
#include "simd/float_sum.hpp"
#include "search/knn.hpp"
#include "runtime/panic.hpp"

namespace {

using namespace sorvela::testing;


// Fills the rows in order from the shared generator, so the data depend on every draw made before
// the call. Then up to `duplicates` rows are overwritten by copies of others: a draw may pick the
// same row twice, so the count is an upper limit. Equal rows give equal distances, which only the
// index can order.
Set make_set(std::size_t n, std::size_t dim, std::mt19937& rng, bool integers, int duplicates) {
    Set s{n, dim, std::vector<float>(n * dim), std::vector<float>(n)};
    std::uniform_int_distribution<int> small(-3, 3);
    std::normal_distribution<float> normal;
    for (auto& v : s.x) v = integers ? static_cast<float>(small(rng)) : normal(rng);
    // For an empty set n - 1 would wrap round to the largest size_t, so the range becomes 0 to 0.
    std::uniform_int_distribution<std::size_t> pick(0, n == 0 ? 0 : n - 1);
    for (int c = 0; c < duplicates && n > 1; ++c) {
        const std::size_t a = pick(rng), b = pick(rng);
        std::copy_n(s.x.begin() + static_cast<long>(a * dim), dim, s.x.begin() + static_cast<long>(b * dim));
    }
    // Must follow the copies: an overwritten row needs the half norm of its new values, or its
    // distances would be wrong.
    set_half_norms(s);
    return s;
}

// Every distance of row q, the own row handled as `same` says, sorted by (distance, index).
std::vector<std::pair<float, std::uint32_t>> brute_force_row(const Set& bs, std::size_t q, sorvela::SameIndex same) {
    std::vector<std::pair<float, std::uint32_t>> all;
    for (std::size_t b = 0; b < bs.n; ++b) {
        // Half the squared distance: for one-column rows 1 and 3, (4.5 - 3) + 0.5 = 2, half of 4.
        // The grouping is part of the contract, since float addition in another order can round to
        // other bits.
        float d = (bs.h[b] - fused_dot(bs.row(q), bs.row(b), bs.dim)) + bs.h[q];
        // Rounding can leave a tiny negative value for nearly equal rows. The comparison also
        // turns -0.0 into +0.0, which matters because results are compared by their bits.
        d = d > 0.0f ? d : 0.0f;
        // Leaves the result one entry short, so a caller may read at most n - 1 neighbours of each
        // row.
        if (b == q && same == sorvela::SameIndex::skip) continue;
        // Set after the clamp, the own row sorts behind smaller finite distances but ahead of
        // +inf.
        if (b == q && same == sorvela::SameIndex::largest_finite) d = FLT_MAX;
        all.emplace_back(d, static_cast<std::uint32_t>(b));
    }
    // Pairs compare by distance first and index second, so of two equal distances the lower index
    // comes first.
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

// Runs the searches of a set against itself and holds them to one another, then to the brute
// force. k must not exceed the candidates of a row (n, or n - 1 with skip), because the expected
// row is read up to k without a check.
void compare_with_brute_force(const Set& bs, std::size_t k, sorvela::SameIndex same,
                              const sorvela::KnnBlocking& blocking, const std::string& label) {
    const sorvela::KnnInput in{bs.x.data(), bs.h.data(), bs.n, bs.x.data(), bs.h.data(), bs.n, bs.dim};
    // Distances are clamped at zero, so -1 can never be a result and a slot left unwritten shows
    // up as a mismatch. The index fill 0xFFFFFFFF does the same, being no row of these sets.
    std::vector<float> dist(bs.n * k, -1.0f), dist_only(bs.n * k, -1.0f);
    std::vector<std::uint32_t> idx(bs.n * k, 0xFFFFFFFFu);
    sorvela::k_nearest(in, k, same, dist.data(), idx.data(), blocking);
    // A null index pointer asks for distances alone, which must come out with the same bits as
    // when indices are wanted too.
    sorvela::k_nearest(in, k, same, dist_only.data(), nullptr, blocking);
    std::vector<std::uint32_t> sets(bs.n * k, 0xFFFFFFFFu);
    sorvela::k_nearest_sets(in, k, same, sets.data(), blocking);
    // The bound kernel at every level: the same result.
    for (auto level : levels()) {
        std::vector<float> at_level(bs.n * k, -1.0f);
        sorvela::k_nearest(in, k, same, at_level.data(), nullptr, blocking, level);
        check(std::memcmp(at_level.data(), dist.data(), dist.size() * sizeof(float)) == 0,
              label + " k=" + std::to_string(k) + ", " + level_name(level));
    }
    // From here `ok` gathers the outcomes, and the loops below stop at the first row that fails.
    bool ok = std::memcmp(dist.data(), dist_only.data(), dist.size() * sizeof(float)) == 0;
    for (std::size_t q = 0; q < bs.n && ok; ++q) {
        // The sets are compared unsorted against sorted indices, so k_nearest_sets has to deliver
        // each row in ascending index order: neighbours ranked 5, 2, 9 must appear as 2, 5, 9.
        std::vector<std::uint32_t> row(idx.begin() + static_cast<long>(q * k), idx.begin() + static_cast<long>((q + 1) * k));
        std::sort(row.begin(), row.end());
        ok = std::equal(row.begin(), row.end(), sets.begin() + static_cast<long>(q * k));
    }
    for (std::size_t q = 0; q < bs.n && ok; ++q) {
        const auto want = brute_force_row(bs, q, same);
        for (std::size_t j = 0; j < k; ++j) {
            // Comparing bytes tells 0.0 from -0.0, which == would not.
            ok = ok && std::memcmp(&dist[q * k + j], &want[j].first, sizeof(float)) == 0 &&
                 idx[q * k + j] == want[j].second;
        }
    }
    check(ok, label + " k=" + std::to_string(k) + " same=" + name(same) + " side=" +
                  std::to_string(blocking.self_rows));

    // The search between two sets, given a copy of the rows as queries: what the own set's
    // search gives when a row's own entry is a candidate like any other.
    if (same != sorvela::SameIndex::candidate) return;
    // Separate storage makes the query and base pointers differ while the values stay equal, so
    // the search cannot recognise the two sets as one.
    const std::vector<float> copy = bs.x, copy_h = bs.h;
    const sorvela::KnnInput between{copy.data(), copy_h.data(), bs.n, bs.x.data(), bs.h.data(), bs.n, bs.dim};
    for (auto level : levels()) {
        std::vector<float> got(bs.n * k, -1.0f);
        std::vector<std::uint32_t> got_idx(bs.n * k, 0xFFFFFFFFu);
        sorvela::k_nearest_between(between, k, got.data(), got_idx.data(), blocking, level);
        check(std::memcmp(got.data(), dist.data(), dist.size() * sizeof(float)) == 0 && got_idx == idx,
              label + " between two sets, k=" + std::to_string(k) + ", " + level_name(level));
    }
}

// Queries from one part of a set against the rest: every query row's k nearest of the
// other rows, by (distance, index), bit for bit.
void between_sets_match_brute_force() {
    std::mt19937 rng(11);
    const std::vector<sorvela::KnnBlocking> blockings = {{1, 1, 1}, {3, 5, 4}, {}};
    for (const auto& [n, dim] : std::vector<std::pair<std::size_t, std::size_t>>{{2, 3}, {9, 1}, {40, 6}, {97, 17}}) {
        for (bool integers : {true, false}) {
            const Set all = make_set(n, dim, rng, integers, static_cast<int>(n / 3));
            // Both parts hold at least one row: n = 2 splits into 1 and 1, n = 40 into 14 queries
            // and 26 base rows.
            const std::size_t nq = n / 3 + 1, nb = n - nq;
            // The base starts at row nq of the same buffer, so a returned index 0 means row nq of
            // `all`.
            const sorvela::KnnInput in{all.x.data(), all.h.data(), nq, all.row(nq), all.h.data() + nq, nb, dim};
            for (const auto& blocking : blockings) {
                for (std::size_t k : {std::size_t{1}, std::size_t{3}, nb}) {
                    // With n = 2 there is one base row, so k = 3 cannot be asked for.
                    if (k > nb) continue;
                    std::vector<float> dist(nq * k);
                    std::vector<std::uint32_t> idx(nq * k);
                    sorvela::k_nearest_between(in, k, dist.data(), idx.data(), blocking);
                    bool ok = true;
                    for (std::size_t q = 0; q < nq; ++q) {
                        std::vector<std::pair<float, std::uint32_t>> want;
                        for (std::size_t b = 0; b < nb; ++b) {
                            want.emplace_back(exact_distance(all.row(q), all.row(nq + b), dim), static_cast<std::uint32_t>(b));
                        }
                        std::sort(want.begin(), want.end());
                        for (std::size_t j = 0; j < k; ++j) {
                            ok = ok && same_bits(dist[q * k + j], want[j].first) && idx[q * k + j] == want[j].second;
                        }
                    }
                    check(ok, "between sets n=" + std::to_string(n) + " dim=" + std::to_string(dim) +
                                  " k=" + std::to_string(k) + (integers ? " integers" : " normal"));

                    // Both ways at once: each side what the one-way search gives it.
                    const std::size_t kb = std::min(k, nq);
                    const sorvela::KnnInput swapped{in.base, in.base_half_norms, nb, in.queries, in.query_half_norms, nq, dim};
                    std::vector<float> back(nb * kb);
                    std::vector<std::uint32_t> back_idx(nb * kb);
                    sorvela::k_nearest_between(swapped, kb, back.data(), back_idx.data(), blocking);
                    for (auto level : levels()) {
                        std::vector<float> qd(nq * k), bd(nb * kb);
                        std::vector<std::uint32_t> qi(nq * k), bi(nb * kb);
                        sorvela::k_nearest_both_ways(in, k, kb, qd.data(), qi.data(), bd.data(), bi.data(), blocking, level);
                        check(std::memcmp(qd.data(), dist.data(), dist.size() * sizeof(float)) == 0 && qi == idx &&
                                  std::memcmp(bd.data(), back.data(), back.size() * sizeof(float)) == 0 && bi == back_idx,
                              "both ways n=" + std::to_string(n) + " k=" + std::to_string(k) + ", " + level_name(level));
                    }
                }
            }
        }
    }
}

// Rows around a centre at nearly the same distance: their exact distances differ in the
// last bits, far inside the bounds of BLAS's products.
Set near_ties(std::size_t n, std::size_t dim, std::mt19937& rng) {
    Set s{n, dim, std::vector<float>(n * dim), {}};
    std::normal_distribution<float> normal;
    for (std::size_t i = 0; i < n; ++i) {
        // Row i holds about 4 in column i % dim and 3 elsewhere. Two rows with different raised
        // columns are at distance about 1 (half of 1 + 1), and the noise, a few float steps at
        // this size, decides their order. Rows i and i + dim share the column and nearly coincide.
        for (std::size_t j = 0; j < dim; ++j) s.x[i * dim + j] = 3.0f + (j == i % dim ? 1.0f : 0.0f) + 1e-6f * normal(rng);
    }
    set_half_norms(s);
    return s;
}

void exact_results_for_every_blocking() {
    std::mt19937 rng(7);
    const std::vector<sorvela::KnnBlocking> blockings = {{1, 1, 1}, {2, 3, 2}, {3, 5, 4}, {7, 4, 6}, {}};
    // The shapes include a single row, which has no neighbour when its own is skipped, and rows of
    // width 0, where only the index can order the candidates.
    const std::vector<std::pair<std::size_t, std::size_t>> shapes = {{1, 3}, {2, 1}, {3, 4}, {9, 0}, {20, 5}, {53, 17}};
    std::vector<std::pair<std::string, Set>> sets;
    for (const auto& [n, dim] : shapes) {
        const std::string shape = " n=" + std::to_string(n) + " dim=" + std::to_string(dim);
        sets.emplace_back("integers" + shape, make_set(n, dim, rng, true, static_cast<int>(n / 3)));
        sets.emplace_back("normal" + shape, make_set(n, dim, rng, false, static_cast<int>(n / 5)));
    }
    sets.emplace_back("near ties", near_ties(40, 24, rng));
    for (const auto& [label, base] : sets) {
        for (const auto& blocking : blockings) {
            for (auto same : {sorvela::SameIndex::candidate, sorvela::SameIndex::skip, sorvela::SameIndex::largest_finite}) {
                const std::size_t available = base.n - (same == sorvela::SameIndex::skip ? 1 : 0);
                for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{5}, available}) {
                    // k is 0 for a single row with skip. For three rows with skip two candidates
                    // remain, so 1 and 2 run and 5 is passed over.
                    if (k == 0 || k > available) continue;
                    compare_with_brute_force(base, k, same, blocking, label);
                }
            }
        }
    }
}

// Distances that overflow to +inf rank after the own row's FLT_MAX.
void infinite_distances_rank_after_the_own_row() {
    // The half norms, about 1.125e38, still fit in a float, but between rows 0 and 1 the sum is
    // 1.125e38 + 2.25e38 + 1.125e38 = 4.5e38, above FLT_MAX. Row 0 therefore ranks row 2 first,
    // then itself at FLT_MAX, then row 1 at +inf.
    Set s{3, 1, {1.5e19f, -1.5e19f, 0.0f}, {}};
    set_half_norms(s);
    for (const auto& blocking : {sorvela::KnnBlocking{1, 1, 1}, sorvela::KnnBlocking{}}) {
        compare_with_brute_force(s, 2, sorvela::SameIndex::largest_finite, blocking, "overflow");
    }
    std::vector<float> dist(6);
    sorvela::KnnInput in{s.x.data(), s.h.data(), 3, s.x.data(), s.h.data(), 3, 1};
    sorvela::k_nearest(in, 2, sorvela::SameIndex::largest_finite, dist.data(), nullptr);
    // Row 2 is all zero, so its distance from row 0 is exactly row 0's half norm.
    check(dist[0] == s.h[0] && dist[1] == FLT_MAX, "row 0 keeps FLT_MAX before +inf");
}

// Real-valued data over several blocks: the brute force's bits on every call, with one or
// two threads.
void same_bits_with_any_thread_count() {
    std::mt19937 rng(11);
    const Set base = make_set(700, 33, rng, false, 5);
    for (const auto& blocking : {sorvela::KnnBlocking{16, 64, 48}, sorvela::KnnBlocking{}}) {
        for (int threads : {1, 2}) {
            omp_set_num_threads(threads);
            compare_with_brute_force(base, 6, sorvela::SameIndex::skip, blocking,
                                     "threads=" + std::to_string(threads));
        }
    }
    // The setting outlives this function, so the tests that main runs afterwards use two threads.
    omp_set_num_threads(2);
}

// Skipping the own row leaves two candidates among three rows, so k = 3 is one too many.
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

// Checks sum_floats against a sum in double, then that it can be rebuilt from separately summed
// blocks.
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
        // The added 1 keeps the tolerance above zero for an empty input. For 1000003 values
        // averaging a half it comes to about 0.5.
        check(std::fabs(got - want) <= 1e-6 * (1.0 + want), "sum of " + std::to_string(n) + " floats");
        check(got == sorvela::sum_floats(x.data(), n), "sum is repeatable");
        // Held in two pieces cut inside a block: whole blocks summed on each side, the
        // shared block's values joined, then the block sums in order.
        const std::size_t cut = n / 3;
        std::vector<float> blocks;
        for (std::size_t first = 0; first < n; first += sorvela::kSumBlock) {
            const std::size_t end = std::min(n, first + sorvela::kSumBlock);
            // Only a block with values on both sides of the cut needs joining; a cut on a block
            // boundary, or at 0 as for n = 1, leaves every block whole.
            if (first < cut && cut < end) {
                std::vector<float> joined(x.begin() + first, x.begin() + cut);
                joined.insert(joined.end(), x.begin() + cut, x.begin() + end);
                blocks.push_back(sorvela::sum_block(joined.data(), joined.size()));
            } else {
                blocks.push_back(sorvela::sum_block(x.data() + first, end - first));
            }
        }
        // Equality is exact: summing the block sums with sum_floats itself must round just as the
        // direct call does. This holds only if blocks start at multiples of kSumBlock and stay in
        // order. An empty input has no blocks to sum.
        check(n == 0 || sorvela::sum_floats(blocks.data(), blocks.size()) == got,
              "pieces give the same sum, " + std::to_string(n) + " floats");
    }
}

}  // namespace

int main() {
    exact_results_for_every_blocking();
    between_sets_match_brute_force();
    infinite_distances_rank_after_the_own_row();
    same_bits_with_any_thread_count();
    too_many_neighbours_panics();
    pairwise_sum();
    return sorvela::testing::finish("k-nearest search");
}
