// The PaCMAP layout against slow reference computations on seeded random data: counts,
// normalisation, neighbour candidates (exact and HNSW), the three pair samplers, Adam
// steps over the gathered gradient, determinism across calls and thread counts, and
// the failures a caller sees.

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "rows.hpp"
#include "pacmap/codes.hpp"
#include "pacmap/kernels.hpp"
#include "pacmap/neighbors.hpp"
#include "pacmap/optimizer.hpp"
#include "pacmap/pacmap.hpp"
#include "pacmap/pairs.hpp"
#include "pacmap/preprocess.hpp"
#include "pacmap/random.hpp"
#include "runtime/panic.hpp"
#include "pacmap/two_dim_embedding.hpp"

namespace {

using namespace sorvela;
using namespace sorvela::pacmap;

using sorvela::testing::check;
using sorvela::testing::make_matrix;

// Runs f and returns the message of the exception of type E it throws ("" if none).
template <class E>
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Gaussian clusters: n x d floats, row-major.
std::vector<float> clusters(std::size_t n, std::size_t d, std::size_t centres, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> c(centres * d);
    for (auto& v : c) v = 10.0f * normal(rng);
    std::vector<float> x(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < d; ++j) x[i * d + j] = c[(i % centres) * d + j] + normal(rng);
    }
    return x;
}

bool same_bits(const Matrix& a, const Matrix& b) {
    return a.rows == b.rows && a.cols == b.cols &&
           std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0;
}

void test_counts() {
    check(round_count(2.5f) == 3 && round_count(0.5f) == 1 && round_count(1.49f) == 1, "round half away");
    check(round_count(-0.7f) == 0 && round_count(std::nanf("")) == 0, "negative and NaN counts are 0");
    check(default_neighbors(14) == 10 && default_neighbors(10000) == 10, "10 neighbours up to 10000");
    check(default_neighbors(10001) == 10 && default_neighbors(60000) == 22, "log formula");
    check(default_neighbors(100000) == 25, "100000 rows: 25 neighbours");

    struct Case {
        std::size_t n, nn, mn, fp;
    };
    for (const Case c : {Case{10, 5, 3, 10}, Case{13, 6, 3, 12}, Case{14, 10, 5, 20}, Case{100000, 25, 13, 50}}) {
        const PairCounts r = requested_counts(c.n, TwoDimEmbedding::settings_for(c.n));
        check(r.neighbors == c.nn && r.mid_near == c.mn && r.far == c.fp,
              "requested counts for n = " + std::to_string(c.n));
    }
    // Clamped so that every draw finds distinct partners.
    for (std::size_t n = 2; n < 40; ++n) {
        const PairCounts e = effective_counts(n, TwoDimEmbedding::settings_for(n));
        const bool ok = e.neighbors >= 1 && e.neighbors <= n - 1 && e.far <= n - 1 - e.neighbors &&
                        (n <= 6 ? e.mid_near == 0 : e.mid_near <= n - 6);
        check(ok, "effective counts for n = " + std::to_string(n));
    }
    const PairCounts ten = effective_counts(10, TwoDimEmbedding::settings_for(10));
    check(ten.neighbors == 5 && ten.mid_near == 3 && ten.far == 4, "10 rows: 5, 3 and 4 pairs per point");
}

void test_normalise() {
    // min -2, max 6: (x + 2) / 6, then columns centred.
    const std::vector<float> x = {-2.0f, 4.0f, 6.0f, 0.0f, 1.0f, 2.0f};  // 3 x 2
    const auto y = normalise(x.data(), 3, 2);
    const double c0[] = {0.0, 8.0 / 6, 3.0 / 6};
    const double c1[] = {1.0, 2.0 / 6, 4.0 / 6};
    const double m0 = (c0[0] + c0[1] + c0[2]) / 3, m1 = (c1[0] + c1[1] + c1[2]) / 3;
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        ok &= std::fabs(y[2 * i] - (c0[i] - m0)) < 1e-6 && std::fabs(y[2 * i + 1] - (c1[i] - m1)) < 1e-6;
    }
    check(ok, "normalise: minimum subtracted, divided by the maximum, columns centred");

    const std::string empty = message_of<Error>([] { normalise(nullptr, 2, 0); });
    check(empty == "Failed to compute min or max of X: the array is empty", "empty array message");
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        const std::vector<float> z = {1.0f, bad, 3.0f, 4.0f};
        check(!message_of<Error>([&] { normalise(z.data(), 2, 2); }).empty(), "non-finite input fails");
    }
    for (const std::vector<float>& z : {std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f},
                                        std::vector<float>{-1.0f, 0.0f, -3.0f, -0.0f}}) {
        check(!message_of<Error>([&] { normalise(z.data(), 2, 2); }).empty(), "largest element 0 fails");
    }
    // Rows enough for several chunks, the least value in the last and the greatest in the
    // middle one: the same values on 1 and 2 threads, near the sums in doubles; a NaN in
    // the last chunk alone still fails.
    {
        const std::size_t n = 700, d = 3;
        std::mt19937 rng(3);
        std::vector<float> big(n * d);
        for (auto& v : big) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        big[(n - 1) * d + 1] = -3.0f;
        big[350 * d + 2] = 5.0f;
        std::vector<double> want(n * d), mean(d, 0.0);
        for (std::size_t t = 0; t < n * d; ++t) {
            want[t] = (double(big[t]) + 3.0) / 5.0;
            mean[t % d] += want[t] / n;
        }
        bool near = true, same = true;
        std::vector<float> first;
        for (const int threads : {1, 2}) {
            omp_set_num_threads(threads);
            const auto y = normalise(big.data(), n, d);
            for (std::size_t t = 0; t < n * d; ++t) near &= std::fabs(y[t] - (want[t] - mean[t % d])) < 1e-5;
            if (first.empty()) first.assign(y.begin(), y.end());
            same &= std::equal(first.begin(), first.end(), y.begin());
        }
        check(near && same, "normalise over several chunks: extremes found in any chunk, same on 1 and 2 threads");
        big[(n - 1) * d] = std::nanf("");
        check(message_of<Error>([&] { normalise(big.data(), n, d); }) == "X contains NaN or infinite values",
              "a NaN in the last chunk fails");
    }
    const std::vector<float> tiny = {-1e30f, 1e-40f, 0.0f, 0.0f};
    check(!message_of<Error>([&] { normalise(tiny.data(), 2, 2); }).empty(), "overflowing quotients fail");
    const std::vector<float> negative = {-1.0f, -2.0f, -3.0f, -4.0f};
    const auto yn = normalise(negative.data(), 2, 2);
    check(std::all_of(yn.begin(), yn.end(), [](float v) { return std::isfinite(v); }),
          "a negative maximum still normalises");
}

std::vector<std::pair<float, std::uint32_t>> reference_row(const LargeVector<float>& y, std::size_t n,
                                                           std::size_t d, std::size_t i) {
    std::vector<std::pair<float, std::uint32_t>> all;
    for (std::size_t j = 0; j < n; ++j) {
        if (j == i) continue;
        double s = 0;
        for (std::size_t c = 0; c < d; ++c) {
            const double diff = double(y[i * d + c]) - y[j * d + c];
            s += diff * diff;
        }
        all.emplace_back(static_cast<float>(std::sqrt(s)), static_cast<std::uint32_t>(j));
    }
    std::sort(all.begin(), all.end());
    return all;
}

void test_candidates() {
    const std::size_t n = 700, d = 9, k = 20;
    std::vector<float> x = clusters(n, d, 7, 1);
    for (std::size_t i = 0; i < 30; ++i) std::copy_n(&x[(i + 100) * d], d, &x[i * d]);  // duplicates
    const auto y = normalise(x.data(), n, d);
    const Candidates exact = exact_candidates(y.data(), n, d, k);
    HnswSettings hs;
    const Candidates approx = approximate_candidates(y.data(), n, d, k, hs);
    bool exact_ok = true, no_self = true, sorted = true;
    std::size_t hits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto ref = reference_row(y, n, d, i);
        const float kth = ref[k - 1].first;
        std::set<std::uint32_t> truth;
        for (std::size_t t = 0; t < k; ++t) truth.insert(ref[t].second);
        for (std::size_t t = 0; t < k; ++t) {
            const std::uint32_t j = exact.index[i * k + t];
            const float dj = exact.distance[i * k + t];
            // Distance ties at the k-th place may pick either row.
            const bool ok = j != i && std::fabs(dj - ref[t].first) <= 1e-4f * (1 + ref[t].first) &&
                        (truth.count(j) || std::fabs(dj - kth) <= 1e-4f * (1 + kth));
            if (!ok && exact_ok) std::fprintf(stderr, "row %zu t %zu j %u dj %g ref %g %u kth %g\n", i, t, j, dj, ref[t].first, ref[t].second, kth);
            exact_ok &= ok;
            no_self &= approx.index[i * k + t] != i;
            hits += truth.count(approx.index[i * k + t]);
            if (t > 0) sorted &= approx.distance[i * k + t - 1] <= approx.distance[i * k + t];
        }
        const std::set<std::uint32_t> distinct(approx.index.begin() + i * k, approx.index.begin() + (i + 1) * k);
        no_self &= distinct.size() == k;
    }
    check(exact_ok, "exact candidates match brute force, self excluded");
    check(no_self && sorted, "approximate candidates: distinct, never self, ascending");
    check(static_cast<double>(hits) / (n * k) > 0.97, "approximate candidates: recall above 0.97");

    // Rows wide enough for the codes' head (directions learnt from the rows), on clusters
    // that spread along a few directions: the recall holds there too.
    {
        const std::size_t rows = 1500, wide = 160, kw = 15;
        std::mt19937 rng(5);
        std::normal_distribution<float> normal;
        std::vector<float> basis(6 * wide), xw(rows * wide);
        for (auto& v : basis) v = normal(rng);
        for (std::size_t i = 0; i < rows; ++i) {
            float z[6];
            for (std::size_t c = 0; c < 6; ++c) z[c] = (c == i % 6 ? 4.0f : 0.0f) + normal(rng);
            for (std::size_t j = 0; j < wide; ++j) {
                float v = 0.05f * normal(rng);
                for (std::size_t c = 0; c < 6; ++c) v += z[c] * basis[c * wide + j];
                xw[i * wide + j] = v;
            }
        }
        const auto yw = normalise(xw.data(), rows, wide);
        const Candidates truth = exact_candidates(yw.data(), rows, wide, kw);
        const Candidates found = approximate_candidates(yw.data(), rows, wide, kw, hs);
        std::size_t wide_hits = 0;
        for (std::size_t i = 0; i < rows; ++i) {
            const float kth = truth.distance[i * kw + kw - 1];
            for (std::size_t t = 0; t < kw; ++t) wide_hits += found.distance[i * kw + t] <= kth * (1 + 1e-6f);
        }
        check(static_cast<double>(wide_hits) / (rows * kw) > 0.97, "approximate candidates of 160-wide rows: recall above 0.97");
    }

    // The same candidates with one and two threads, over enough rows that the index is
    // built in batches of hundreds.
    {
        const std::size_t rows = 4000;
        const std::vector<float> xb = clusters(rows, 24, 9, 4);
        const auto yb = normalise(xb.data(), rows, 24);
        omp_set_num_threads(1);
        const Candidates one = approximate_candidates(yb.data(), rows, 24, 15, hs);
        omp_set_num_threads(2);
        const Candidates two = approximate_candidates(yb.data(), rows, 24, 15, hs);
        check(one.index == two.index && one.distance == two.distance,
              "approximate candidates: the same with one and two threads");
    }

    // The index's own failures, with their message beginnings.
    HnswSettings huge = hs;
    huge.capacity = std::size_t{1} << 62;
    const std::string reserve = message_of<Error>([&] { approximate_candidates(y.data(), n, d, k, huge); });
    check(starts_with(reserve, "failed to reserve space for vectors: ") && reserve.size() > 37,
          "reservation failure message: " + reserve);
    HnswSettings small = hs;
    small.capacity = n / 2;
    const std::string build = message_of<Error>([&] { approximate_candidates(y.data(), n, d, k, small); });
    check(starts_with(build, "failed to construct index: ") && build.size() > 27,
          "construction failure message: " + build);
}

// The distance of 8-bit codes, D = 4^e H + T: every instruction-set level against a 64-bit
// reference, at widths with and without a head and around the vector lengths, with codes
// at the ends of their range; bounded distances at, just below and just above D; and the
// projection kernels bit for bit against each other.
void test_codes() {
    std::mt19937 rng(9);
    bool exact = true, bounded = true, ranged = true, scaled = true, same_codes = true;
    for (const std::size_t d : {1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200, 768, 777}) {
        const std::size_t n = 40;
        std::vector<float> y(n * d);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < d; ++j) {
                // Two rows at the ends of the range; the rest spread over few directions.
                y[i * d + j] = i == 0   ? (j % 2 ? 1.0f : -1.0f)
                               : i == 1 ? (j % 2 ? -1.0f : 1.0f)
                                        : std::sin(0.37f * float(i) * float(j % 7 + 1)) +
                                              0.05f * std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            }
        }
        const RowCodes codes(y.data(), n, d, 42, sorvela::isa::Level::Base);
        exact &= (codes.head_bytes() == 0) == (d < RowCodes::kMinHeadDim) && codes.tail_bytes() % 64 == 0;
        // The codes at every level: the same bytes (projections and sums alike), and the
        // kernels of each level.
        std::vector<RowCodes> at_levels;
        for (const auto level : sorvela::isa::runnable_levels()) {
            at_levels.emplace_back(y.data(), n, d, 42, level);
            const RowCodes& c = at_levels.back();
            bool alike = c.head_bytes() == codes.head_bytes() && c.tail_bytes() == codes.tail_bytes() &&
                         c.head_weight() == codes.head_weight();
            for (std::uint32_t a = 0; a < n && alike; ++a) {
                alike = std::equal(c.head(a), c.head(a) + codes.head_bytes(), codes.head(a)) &&
                        std::equal(c.tail(a), c.tail(a) + codes.tail_bytes(), codes.tail(a));
            }
            same_codes &= alike;
        }
        for (std::uint32_t a = 0; a < n; ++a) {
            for (std::size_t j = 0; j < codes.head_bytes(); ++j) ranged &= std::abs(codes.head(a)[j]) <= 127;
            for (std::size_t j = 0; j < codes.tail_bytes(); ++j) {
                ranged &= std::abs(codes.tail(a)[j]) <= 127 && (j < d || codes.tail(a)[j] == 0);
            }
            for (std::uint32_t b = 0; b < n; b += 3) {
                std::int64_t h = 0, t = 0;
                for (std::size_t j = 0; j < codes.head_bytes(); ++j) {
                    const std::int64_t diff = std::int64_t{codes.head(a)[j]} - codes.head(b)[j];
                    h += diff * diff;
                }
                for (std::size_t j = 0; j < codes.tail_bytes(); ++j) {
                    const std::int64_t diff = std::int64_t{codes.tail(a)[j]} - codes.tail(b)[j];
                    t += diff * diff;
                }
                const float head_part = codes.head_weight() * static_cast<float>(h);
                const float expected = head_part + static_cast<float>(t);
                exact &= codes.distance(a, b) == expected && codes.head_distance(a, b) == head_part;
                // At every level, the whole distance and the tail completing a head part.
                std::vector<std::function<float(float)>> versions;
                for (const RowCodes& c : at_levels) {
                    versions.push_back([&, a, b](float bound) { return c.distance_within(a, b, bound); });
                    versions.push_back([&, a, b, head_part](float bound) {
                        RowCodes::Query q;
                        c.prepare(a, q);
                        return c.distance_after_head(q, b, head_part, bound);
                    });
                }
                for (const auto& version : versions) {
                    exact &= version(RowCodes::kNoBound) == expected;
                    // At or above D the whole distance; below it, something above the bound.
                    for (const float bound : {expected, std::nextafter(expected, INFINITY), 2.0f * expected}) {
                        bounded &= version(bound) == expected;
                    }
                    for (const float bound : {std::nextafter(expected, 0.0f), 0.5f * expected, head_part, 0.0f}) {
                        if (!(bound < expected)) continue;
                        bounded &= version(bound) > bound;
                    }
                }
                // The head parts of a against many rows at once, at every level.
                std::vector<std::uint32_t> rows;
                for (std::uint32_t c = b; c < n; c += 7) rows.push_back(c);
                std::vector<float> parts(rows.size());
                for (const RowCodes& c : at_levels) {
                    std::fill(parts.begin(), parts.end(), -1.0f);
                    RowCodes::Query q;
                    c.prepare(a, q);
                    c.head_distances(q, rows.data(), rows.size(), parts.data());
                    for (std::size_t t = 0; t < rows.size(); ++t) exact &= parts[t] == codes.head_distance(a, rows[t]);
                }
            }
        }
    }
    // Head and tail in one unit: D is about one multiple of |a - b|^2, whether the head
    // holds nearly all of a difference (rows spread along three directions) or the tail
    // holds most of it (rows of noise in every coordinate, more of them than the head has
    // directions). The medians of the two kinds of pair agree; a head weighed wrongly
    // against the tail would part them.
    {
        const std::size_t spread = 60, n = 260, d = 768;
        std::vector<float> y(n * d), basis(3 * d);
        for (auto& v : basis) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        for (std::size_t i = 0; i < n; ++i) {
            float z[3];
            for (float& v : z) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            for (std::size_t j = 0; j < d; ++j) {
                const float noise = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
                y[i * d + j] = i < spread ? z[0] * basis[j] + z[1] * basis[d + j] + z[2] * basis[2 * d + j] + 0.01f * noise
                                          : 0.3f * noise;
            }
        }
        const RowCodes codes(y.data(), n, d, 42);
        auto median_ratio = [&](std::uint32_t from, std::uint32_t to) {
            std::vector<double> ratios;
            for (std::uint32_t a = from; a < to; ++a) {
                for (std::uint32_t b = a + 1; b < to; ++b) {
                    double squared = 0;
                    for (std::size_t j = 0; j < d; ++j) squared += std::pow(double(y[a * d + j]) - y[b * d + j], 2);
                    ratios.push_back(codes.distance(a, b) / squared);
                }
            }
            std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
            return ratios[ratios.size() / 2];
        };
        const double along = median_ratio(0, spread), noise = median_ratio(spread, n);
        scaled = codes.head_bytes() > 0 && std::fabs(noise / along - 1.0) < 0.15;
    }
    check(exact, "code distances: every level gives 4^e H + T exactly");
    check(same_codes, "codes: every level gives the same bytes");
    check(bounded, "bounded code distances: exact up to the bound, above it beyond");
    check(ranged, "codes in [-127, 127], tails padded with zeros");
    check(scaled, "code distances proportional to squared distances, head and tail alike");

    // Rows wide enough that the tail's range shrinks still give exact sums.
    const std::size_t wide = 40000;  // tail codes in [-115, 115]: 4 x 40000 x 115^2 < 2^31
    std::vector<float> w(3 * wide);
    for (std::size_t j = 0; j < wide; ++j) {
        w[j] = j % 2 ? 1.0f : -1.0f;
        w[wide + j] = -w[j];
        w[2 * wide + j] = 0.0f;
    }
    const RowCodes wide_codes(w.data(), 3, wide, 42);
    std::int64_t t = 0;
    for (std::size_t j = 0; j < wide_codes.tail_bytes(); ++j) {
        const std::int64_t diff = std::int64_t{wide_codes.tail(0)[j]} - wide_codes.tail(1)[j];
        t += diff * diff;
        ranged &= std::abs(wide_codes.tail(0)[j]) <= 115;
    }
    std::int64_t h = 0;
    for (std::size_t j = 0; j < wide_codes.head_bytes(); ++j) {
        const std::int64_t diff = std::int64_t{wide_codes.head(0)[j]} - wide_codes.head(1)[j];
        h += diff * diff;
    }
    const float wide_expected = wide_codes.head_weight() * static_cast<float>(h) + static_cast<float>(t);
    bool wide_exact = wide_codes.distance(0, 1) == wide_expected;
    for (const auto level : sorvela::isa::runnable_levels()) {
        const RowCodes c(w.data(), 3, wide, 42, level);
        RowCodes::Query q;
        c.prepare(0, q);
        wide_exact &= c.distance_after_head(q, 1, c.head_distance(0, 1), RowCodes::kNoBound) == wide_expected;
    }
    check(ranged && wide_exact, "code distances of 40000-wide rows: the range shrinks, the sums stay exact");

    // The projection (head values and remainders): every level, for six rows at once
    // (four side by side and two alone where four are taken together) and without
    // remainders, bit for bit the base level's row by row.
    bool same = true;
    for (const std::size_t d : {1, 15, 16, 17, 100, 768}) {
        const std::size_t p = 7, rows = 6;
        std::vector<float> dirs(p * d), x(rows * d);
        for (auto& v : dirs) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        for (auto& v : x) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        std::vector<const float*> xs(rows);
        std::vector<float> z0(rows * p), r0(rows * d), z(rows * p), r(rows * d), z_only(rows * p);
        for (std::size_t i = 0; i < rows; ++i) {
            xs[i] = x.data() + i * d;
            project_rows(dirs.data(), p, d, &xs[i], 1, z0.data() + i * p, r0.data() + i * d, sorvela::isa::Level::Base);
        }
        for (const auto level : sorvela::isa::runnable_levels()) {
            project_rows(dirs.data(), p, d, xs.data(), rows, z.data(), r.data(), level);
            project_rows(dirs.data(), p, d, xs.data(), rows, z_only.data(), nullptr, level);
            same &= std::memcmp(z.data(), z0.data(), z.size() * sizeof(float)) == 0 &&
                    std::memcmp(r.data(), r0.data(), r.size() * sizeof(float)) == 0 &&
                    std::memcmp(z_only.data(), z0.data(), z.size() * sizeof(float)) == 0;
        }
    }
    check(same, "projections: every level gives the same bits");

    // The directions' sums: every level bit for bit the sum taken one product at a time,
    // for block widths with and without whole 64-column parts and direction counts around
    // the four taken together.
    bool sums_same = true;
    for (const std::size_t w : {1, 17, 64, 100, 128}) {
        for (const std::size_t p : {1, 7}) {
            const std::size_t s = 5;
            std::vector<float> x(s * w), t(s * p), want(p * w, 0.0f), out(p * w);
            for (auto& v : x) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            for (auto& v : t) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            std::vector<const float*> rows(s);
            for (std::size_t i = 0; i < s; ++i) {
                rows[i] = x.data() + i * w;
                for (std::size_t c = 0; c < p; ++c) {
                    for (std::size_t j = 0; j < w; ++j) want[c * w + j] += t[i * p + c] * x[i * w + j];
                }
            }
            for (const auto level : sorvela::isa::runnable_levels()) {
                weighted_sums(rows.data(), s, t.data(), p, w, out.data(), level);
                sums_same &= std::memcmp(out.data(), want.data(), out.size() * sizeof(float)) == 0;
            }
        }
    }
    check(sums_same, "directions' sums: every level gives the sums one product at a time");
}

void test_pairs() {
    const std::size_t n = 500, d = 6;
    const std::vector<float> x = clusters(n, d, 5, 2);
    const auto y = normalise(x.data(), n, d);
    const std::size_t nn = 10, k = 60;
    const Candidates cand = exact_candidates(y.data(), n, d, k);
    const std::vector<std::uint32_t> nb = neighbor_pairs(cand, n, nn);

    // Reference: sigma from the 4th to 6th candidates, scaled distances, nn smallest.
    std::vector<float> sigma(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* dist = &cand.distance[i * k];
        sigma[i] = std::max((dist[3] + dist[4] + dist[5]) / 3.0f, 1e-10f);
    }
    bool nb_ok = true;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::pair<float, std::uint32_t>> s;
        for (std::size_t t = 0; t < k; ++t) {
            const float dist = cand.distance[i * k + t];
            const std::uint32_t j = cand.index[i * k + t];
            s.emplace_back((dist * dist) / (sigma[i] * sigma[j]), j);
        }
        std::sort(s.begin(), s.end());
        for (std::size_t t = 0; t < nn; ++t) nb_ok &= nb[i * nn + t] == s[t].second;
    }
    check(nb_ok, "neighbour pairs: smallest scaled distances");

    const std::size_t n_mn = 5, n_fp = 20;
    const std::vector<std::uint32_t> mn = mid_near_pairs(y.data(), n, d, n_mn, 42);
    const std::vector<std::uint32_t> fp = far_pairs(n, nb, nn, n_fp, 42);
    bool mn_ok = true, fp_ok = true;
    double mn_dist = 0, fp_dist = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::set<std::uint32_t> m(mn.begin() + i * n_mn, mn.begin() + (i + 1) * n_mn);
        mn_ok &= m.size() == n_mn && !m.count(static_cast<std::uint32_t>(i)) && *m.rbegin() < n;
        const std::set<std::uint32_t> f(fp.begin() + i * n_fp, fp.begin() + (i + 1) * n_fp);
        fp_ok &= f.size() == n_fp && !f.count(static_cast<std::uint32_t>(i)) && *f.rbegin() < n;
        for (std::size_t t = 0; t < nn; ++t) fp_ok &= !f.count(nb[i * nn + t]);
        for (std::size_t t = 0; t < n_mn; ++t) {
            const std::uint32_t j = mn[i * n_mn + t];
            double s = 0;
            for (std::size_t c = 0; c < d; ++c) s += (y[i * d + c] - y[j * d + c]) * (y[i * d + c] - y[j * d + c]);
            mn_dist += std::sqrt(s);
        }
        for (std::size_t t = 0; t < n_fp; ++t) {
            const std::uint32_t j = fp[i * n_fp + t];
            double s = 0;
            for (std::size_t c = 0; c < d; ++c) s += (y[i * d + c] - y[j * d + c]) * (y[i * d + c] - y[j * d + c]);
            fp_dist += std::sqrt(s);
        }
    }
    check(mn_ok, "mid-near partners distinct, not self");
    check(fp_ok, "far partners distinct, not self, not neighbours");
    // The second closest of six random points is nearer than a random point on average.
    check(mn_dist / (n * n_mn) < 0.8 * fp_dist / (n * n_fp), "mid-near partners nearer than far ones");

    // The smallest sets: every count at its bound, and sampling still ends.
    for (std::size_t small = 2; small <= 16; ++small) {
        const std::vector<float> xs = clusters(small, 3, 2, 3);
        const PairCounts e = effective_counts(small, TwoDimEmbedding::settings_for(small));
        const auto ys = normalise(xs.data(), small, 3);
        const Candidates cs = exact_candidates(ys.data(), small, 3, small - 1);
        const auto nbs = neighbor_pairs(cs, small, e.neighbors);
        const auto fps = far_pairs(small, nbs, e.neighbors, small - 1 - e.neighbors, 42);
        const auto mns = mid_near_pairs(ys.data(), small, 3, small > 6 ? small - 6 : 0, 42);
        bool ok = true;
        for (std::size_t i = 0; i < small; ++i) {
            std::set<std::uint32_t> all(nbs.begin() + i * e.neighbors, nbs.begin() + (i + 1) * e.neighbors);
            const std::size_t per = small - 1 - e.neighbors;
            all.insert(fps.begin() + i * per, fps.begin() + (i + 1) * per);
            ok &= all.size() == small - 1 && !all.count(static_cast<std::uint32_t>(i));
        }
        check(ok && mns.size() == small * (small > 6 ? small - 6 : 0),
              "every other row is a neighbour or far partner, n = " + std::to_string(small));
    }
}

// Mid-near pairs drawn one row and one draw at a time: six distinct rows other than the
// row itself and its earlier partners (64 tries each, then a uniform pick among the rows
// still allowed), the second closest of the six by squared_distance, ties to the earlier.
std::vector<std::uint32_t> mid_near_reference(const std::vector<float>& y, std::size_t n, std::size_t d,
                                              std::size_t count, std::uint64_t seed) {
    std::vector<std::uint32_t> pairs(n * count);
    for (std::size_t i = 0; i < n; ++i) {
        RandomStream rng(seed, Purpose::mid_near, i);
        std::vector<std::uint32_t> chosen;
        for (std::size_t a = 0; a < count; ++a) {
            std::vector<std::uint32_t> sample;
            auto allowed = [&](std::uint32_t c) {
                return c != i && std::count(sample.begin(), sample.end(), c) == 0 &&
                       std::count(chosen.begin(), chosen.end(), c) == 0;
            };
            while (sample.size() < 6) {
                std::uint32_t pick = 0;
                bool found = false;
                for (int attempt = 0; attempt < 64 && !found; ++attempt) {
                    pick = static_cast<std::uint32_t>(rng.below(n));
                    found = allowed(pick);
                }
                if (!found) {
                    std::vector<std::uint32_t> open;
                    for (std::uint32_t c = 0; c < n; ++c) {
                        if (allowed(c)) open.push_back(c);
                    }
                    pick = open[rng.below(open.size())];
                }
                sample.push_back(pick);
            }
            std::vector<std::pair<float, std::size_t>> by_distance;
            for (std::size_t t = 0; t < 6; ++t) {
                const float* row = &y[sample[t] * d];
                float squared;
                squared_distances(&y[i * d], &row, 1, d, &squared);
                by_distance.emplace_back(squared, t);
            }
            std::stable_sort(by_distance.begin(), by_distance.end(),
                             [](const auto& l, const auto& r) { return l.first < r.first; });
            chosen.push_back(sample[by_distance[1].second]);
        }
        std::copy(chosen.begin(), chosen.end(), pairs.begin() + i * count);
    }
    return pairs;
}

// The squared distances at every level, for several counts, against the base level
// one row at a time, which is in turn near the sum in doubles: widths around the blocks of
// 4 and 16, and a layout-sized one.
void test_squared_distances() {
    std::mt19937 rng(13);
    bool same = true, close = true;
    for (const std::size_t d : {1, 3, 4, 15, 16, 17, 35, 768}) {
        std::vector<float> y(8 * d);
        for (auto& v : y) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        const float* rows[7];
        float want[7];
        for (std::size_t r = 0; r < 7; ++r) {
            rows[r] = &y[(r + 1) * d];
            squared_distances(y.data(), &rows[r], 1, d, &want[r], sorvela::isa::Level::Base);
            double exact = 0.0;
            for (std::size_t j = 0; j < d; ++j) exact += (double(y[j]) - rows[r][j]) * (double(y[j]) - rows[r][j]);
            close &= std::fabs(want[r] - exact) <= 1e-6 * exact;
        }
        for (const auto level : sorvela::isa::runnable_levels()) {
            for (const std::size_t count : {1, 4, 6, 7}) {
                float out[7];
                squared_distances(y.data(), rows, count, d, out, level);
                for (std::size_t r = 0; r < count; ++r) same &= out[r] == want[r];
            }
        }
    }
    check(same, "squared distances: every level and count gives the base level's bits");
    check(close, "squared distances near the sums in doubles");
}

// The mid-near draws against the reference above: small sets where a row's next draw
// often holds its last pick (and draws fall back to counting), equal rows (all ties), and
// several chunks on 1 and 2 threads.
void test_mid_near() {
    std::mt19937 rng(13);
    struct Case {
        std::size_t n, d, count;
        bool equal_rows;
    };
    for (const Case c : {Case{7, 3, 1, false}, Case{12, 5, 6, false}, Case{40, 4, 34, false}, Case{150, 2, 144, true},
                         Case{700, 17, 9, false}}) {
        std::vector<float> y(c.n * c.d, 0.25f);
        if (!c.equal_rows) {
            for (auto& v : y) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        }
        const auto want = mid_near_reference(y, c.n, c.d, c.count, 42);
        for (const int threads : {1, 2}) {
            omp_set_num_threads(threads);
            check(mid_near_pairs(y.data(), c.n, c.d, c.count, 42) == want,
                  "mid-near pairs as drawn one by one, n = " + std::to_string(c.n) + ", " + std::to_string(c.count) +
                      " per row, " + std::to_string(threads) + " thread(s)" + (c.equal_rows ? ", equal rows" : ""));
        }
        omp_set_num_threads(2);
    }
}

struct AdamConstants {
    double beta1, beta2;
};

// `steps` Adam steps of one phase in double: the gradient scattered over the pairs from
// the current layout, then m, v and the bias-corrected step of learning rate 1.
std::vector<double> adam_reference(const Matrix& start, const Pairs& pairs, std::size_t phase, std::size_t steps,
                                   AdamConstants c) {
    const std::size_t n = start.rows;
    std::vector<double> y(start.values.begin(), start.values.end()), m(2 * n, 0.0), v(2 * n, 0.0);
    for (std::size_t itr = 0; itr < steps; ++itr) {
        const double t = static_cast<double>(itr) / static_cast<double>(steps);
        const double w_mn = phase == 0 ? (1 - t) * 1000 + t * 3 : phase == 1 ? 3 : 0;
        const double w_nb = phase == 0 ? 2 : phase == 1 ? 3 : 1;
        std::vector<double> g(2 * n, 0.0);
        auto add = [&](const std::vector<std::uint32_t>& owned, std::size_t per, int kind) {
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t a = 0; a < per; ++a) {
                    const std::size_t j = owned[i * per + a];
                    const double dx = y[2 * i] - y[2 * j];
                    const double dy = y[2 * i + 1] - y[2 * j + 1];
                    const double dd = 1 + dx * dx + dy * dy;
                    const double f = kind == 0   ? w_nb * 20 / ((10 + dd) * (10 + dd))
                                     : kind == 1 ? w_mn * 20000 / ((10000 + dd) * (10000 + dd))
                                                 : -1.0 * 2 / ((1 + dd) * (1 + dd));
                    g[2 * i] += f * dx;
                    g[2 * i + 1] += f * dy;
                    g[2 * j] -= f * dx;
                    g[2 * j + 1] -= f * dy;
                }
            }
        };
        add(pairs.neighbors, pairs.counts.neighbors, 0);
        add(pairs.mid_near, pairs.counts.mid_near, 1);
        add(pairs.far, pairs.counts.far, 2);
        const double step = static_cast<double>(itr + 1);
        const double lr_t = std::sqrt(1 - std::pow(c.beta2, step)) / (1 - std::pow(c.beta1, step));
        for (std::size_t k = 0; k < 2 * n; ++k) {
            m[k] += (1 - c.beta1) * (g[k] - m[k]);
            v[k] += (1 - c.beta2) * (g[k] * g[k] - v[k]);
            y[k] -= lr_t * m[k] / (std::sqrt(v[k]) + 1e-7);
        }
    }
    return y;
}

// Largest difference between a layout and a reference, relative to 1 + |reference|.
double largest_difference(const Matrix& layout, const std::vector<double>& reference) {
    double worst = 0.0;
    for (std::size_t k = 0; k < reference.size(); ++k) {
        worst = std::max(worst, std::fabs(layout.values[k] - reference[k]) / (1 + std::fabs(reference[k])));
    }
    return worst;
}

// Pairs of the given counts per point, each partner drawn at random among the other points.
Pairs random_pairs(std::size_t n, const PairCounts& counts, std::mt19937& rng) {
    Pairs pairs;
    pairs.counts = counts;
    auto fill = [&](std::vector<std::uint32_t>& v, std::size_t per) {
        v.resize(n * per);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t a = 0; a < per; ++a) v[i * per + a] = static_cast<std::uint32_t>((i + 1 + rng() % (n - 1)) % n);
        }
    };
    fill(pairs.neighbors, counts.neighbors);
    fill(pairs.mid_near, counts.mid_near);
    fill(pairs.far, counts.far);
    return pairs;
}

// Adam steps over the gathered gradient against the same steps in double. After one step
// the update is lr x sign(g) whatever beta1 and beta2 are; over several steps a wrong
// constant moves the layout far beyond the tolerance (checked here too, so the test
// keeps that power).
void test_adam_steps() {
    const std::size_t n = 60;
    std::mt19937 rng(5);
    const Pairs pairs = random_pairs(n, PairCounts{4, 2, 8}, rng);
    const Matrix start = initial_layout(n, 42);
    constexpr double kTolerance = 2e-5;

    for (const std::size_t phase : {0u, 1u, 2u}) {
        for (const std::size_t steps : {1u, 6u}) {
            Settings s;
            s.iterations = {0, 0, 0};
            s.iterations[phase] = steps;
            Matrix layout = start;
            optimise(layout, pairs, s);
            const std::string where = "phase " + std::to_string(phase) + ", " + std::to_string(steps) + " steps";
            check(largest_difference(layout, adam_reference(start, pairs, phase, steps, {0.9, 0.999})) < kTolerance,
                  "Adam steps over the gathered gradient, " + where);
            if (steps > 1) {
                for (const AdamConstants wrong : {AdamConstants{0.8, 0.999}, AdamConstants{0.9, 0.99}}) {
                    check(largest_difference(layout, adam_reference(start, pairs, phase, steps, wrong)) >
                              50 * kTolerance,
                          "a wrong beta misses, " + where);
                }
            }
        }
    }
}

// The step at every level this processor runs gives the same layout, bit for bit, over
// all three phases: lists of every length modulo the block size, and points spread over
// many orders of magnitude of distance.
void test_step_versions() {
    const std::size_t n = 300;
    std::mt19937 rng(9);
    for (const PairCounts counts : {PairCounts{5, 3, 11}, PairCounts{8, 1, 17}, PairCounts{1, 0, 2}}) {
        const Pairs pairs = random_pairs(n, counts, rng);
        Matrix start = initial_layout(n, 3);
        for (std::size_t i = 0; i < n; i += 7) start.values[2 * i] *= (i % 3 == 0) ? 1e4f : 1e-3f;
        Settings s;
        s.iterations = {4, 3, 3};
        Matrix want = start;
        optimise(want, pairs, s, sorvela::isa::Level::Base);
        for (const auto level : sorvela::isa::runnable_levels()) {
            Matrix got = start;
            optimise(got, pairs, s, level);
            check(same_bits(got, want), std::string("step at ") + sorvela::isa::name(level) + " gives the base level's bits, " +
                                            std::to_string(counts.neighbors) + "/" + std::to_string(counts.mid_near) +
                                            "/" + std::to_string(counts.far) + " pairs per point");
        }
    }
}

void test_layout() {
    const std::size_t n = 1200, d = 12;
    const std::vector<float> x = clusters(n, d, 4, 7);
    Settings exact;
    Settings approx;
    approx.approximate_threshold = 1000;

    for (const Settings* s : {&exact, &approx}) {
        const char* path = s == &exact ? "exact" : "approximate";
        omp_set_num_threads(2);
        const Matrix a = fit_transform(x.data(), n, d, *s);
        const Matrix b = fit_transform(x.data(), n, d, *s);
        omp_set_num_threads(1);
        const Matrix c = fit_transform(x.data(), n, d, *s);
        omp_set_num_threads(2);
        check(a.rows == n && a.cols == 2, std::string("layout shape, ") + path);
        check(same_bits(a, b), std::string("same bits on every call, ") + path);
        check(same_bits(a, c), std::string("same bits with 1 and 2 threads, ") + path);

        // The four clusters come out separated: every point's nearest layout neighbour is
        // in its own cluster (rows i and i + 4 share one).
        std::size_t same = 0;
        for (std::size_t i = 0; i < n; ++i) {
            float best = INFINITY;
            std::size_t arg = i;
            for (std::size_t j = 0; j < n; ++j) {
                if (j == i) continue;
                const float dx = a.values[2 * i] - a.values[2 * j], dy = a.values[2 * i + 1] - a.values[2 * j + 1];
                if (dx * dx + dy * dy < best) best = dx * dx + dy * dy, arg = j;
            }
            same += arg % 4 == i % 4;
        }
        check(same == n, std::string("clusters separated in the layout, ") + path);
    }

    // Tiny and degenerate sets give finite layouts.
    for (std::size_t small = 2; small <= 15; ++small) {
        const std::vector<float> xs = clusters(small, 3, 2, 11);
        const Matrix l = fit_transform(xs.data(), small, 3, TwoDimEmbedding::settings_for(small));
        check(l.rows == small && std::all_of(l.values.begin(), l.values.end(), [](float v) { return std::isfinite(v); }),
              "finite layout for n = " + std::to_string(small));
    }
    const std::vector<float> equal(40 * 3, 1.5f);
    const Matrix l = fit_transform(equal.data(), 40, 3, TwoDimEmbedding::settings_for(40));
    check(std::all_of(l.values.begin(), l.values.end(), [](float v) { return std::isfinite(v); }),
          "identical rows give a finite layout");
}

void test_record() {
    struct Case {
        std::vector<std::vector<float>> rows;
        std::string message;
    };
    for (const Case& c : {Case{{}, "Sample size must be larger than one"},
                          Case{{{1.0f, 2.0f}}, "Sample size must be larger than one"},
                          Case{{{}, {}}, "Failed to compute min or max of X: the array is empty"}}) {
        const TwoDimEmbedding e(make_matrix(c.rows));
        check(message_of<TwoDimEmbeddingError>([&] { e.calculate_2d_embedding(); }) == c.message,
              "error message: " + c.message);
    }
    const TwoDimEmbedding nan(make_matrix({{1.0f, std::nanf("")}, {2.0f, 3.0f}, {0.5f, 1.0f}}));
    check(!message_of<TwoDimEmbeddingError>([&] { nan.calculate_2d_embedding(); }).empty(), "NaN input fails");
    const TwoDimEmbedding ten(make_matrix(std::vector<std::vector<float>>(10, {0.5f, -1.0f})));
    check(ten.calculate_2d_embedding().rows == 10, "ten equal rows");
}

}  // namespace

int main() {
    test_counts();
    test_normalise();
    test_candidates();
    test_codes();
    test_pairs();
    test_squared_distances();
    test_mid_near();
    test_adam_steps();
    test_step_versions();
    test_layout();
    test_record();
    return sorvela::testing::finish("pacmap");
}
