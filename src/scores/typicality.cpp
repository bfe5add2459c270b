#include "scores/typicality.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "simd/float_sum.hpp"
#include "search/knn.hpp"
#include "runtime/parallel.hpp"
#include "screens/nearest.hpp"
#include "screens/screened_knn.hpp"
#include "simd/fixed_math.hpp"
#include "runtime/progress.hpp"

namespace sorvela {

namespace {

// Up to this many neighbours per embedding are kept whole (n x k); more are found again
// when needed, so memory does not grow with k.
constexpr std::size_t kMostHeldNeighbours = 256;

// From this many rows the byte screen of nearest.hpp finds the neighbours when the
// projection screen declines (below, the exact blocked search is about as fast).
constexpr std::size_t kByteScreenRows = 4096;

// Distances per block of whole rows in the passes over all of them (16 MiB).
constexpr std::size_t kWholeRowsBlock = std::size_t{1} << 22;

KnnInput self_search(const DistanceCalculator& calculator) {
    const float* x = calculator.embeddings().values.data();
    const float* h = calculator.half_squared_norms().data();
    return KnnInput{x, h, calculator.size(), x, h, calculator.size(), calculator.dim()};
}

// exp(-(delta / mean)), or exp(-delta) when the mean is 0.
inline float closeness(float delta, float mean) {
    const float v = mean != 0.0f ? delta / mean : delta;
    return fixed::exp(-1.0f * v);
}

// Few neighbours: the k nearest of every embedding, kept n x k.
std::vector<float> nearest_scores(const DistanceCalculator& calculator, std::size_t k) {
    const std::size_t n = calculator.size();
    std::vector<float> neighbours(n * k);  // n x k half squared distances, then their roots
    if (!screened_nearest_distances(calculator, k, neighbours.data()) &&
        !(n >= kByteScreenRows && screened_k_nearest(self_search(calculator), k, neighbours.data()))) {
        k_nearest(self_search(calculator), k, SameIndex::largest_finite, neighbours.data(), nullptr);
    }
    for (float& v : neighbours) v = std::sqrt(v);

    const float mean = sum_floats(neighbours.data(), neighbours.size()) / static_cast<float>(n * k);
    return closeness_means(neighbours.data(), n, k, mean);
}

// The k-th smallest value of a row and how many of the row's k smallest equal it.
struct KthValue {
    float value;
    std::size_t ties;
};

// Selection by counting: distances are non-negative (+0.0 up to +inf), so the bits of a
// value order it like the value. The top bits of every value are counted, which narrows
// the k-th down to the values of one bucket, and only those are rearranged.
KthValue kth_smallest(const std::vector<float>& row, std::size_t k, std::vector<std::uint32_t>& counts,
                      std::vector<float>& bucket) {
    constexpr unsigned kShift = 20;  // 4096 buckets of the 12 top bits
    auto bucket_of = [](float v) { return std::bit_cast<std::uint32_t>(v) >> kShift; };
    counts.assign(std::size_t{1} << (32 - kShift), 0);
    for (const float v : row) ++counts[bucket_of(v)];
    std::size_t below = 0;
    std::uint32_t b = 0;
    while (below + counts[b] < k) below += counts[b++];
    bucket.clear();
    for (const float v : row) {
        if (bucket_of(v) == b) bucket.push_back(v);
    }
    const auto at = bucket.begin() + static_cast<std::ptrdiff_t>(k - below - 1);
    std::nth_element(bucket.begin(), at, bucket.end());
    const float t = *at;
    below += static_cast<std::size_t>(std::count_if(bucket.begin(), bucket.end(), [t](float v) { return v < t; }));
    return {t, k - below};
}

// Writes f(v) for the k smallest values of row to its front, in index order: every value
// below the k-th and the first ones equal to it (over values already read).
template <class F>
void take_smallest(std::vector<float>& row, const KthValue& kth, F&& f) {
    std::size_t taken = 0;
    std::size_t ties = kth.ties;
    for (std::size_t j = 0; j < row.size(); ++j) {
        const float v = row[j];
        if (v < kth.value) {
            row[taken++] = f(v);
        } else if (v == kth.value && ties > 0) {
            --ties;
            row[taken++] = f(v);
        }
    }
}

// Many neighbours (up to every other embedding): an n x k neighbour matrix would grow
// with k to n x n, so the neighbours are found again in each of two passes over blocks of
// whole rows of products instead (the sum of their roots, then the scores), with O(n)
// memory besides one block per thread. The products come from sgemm and only bound the
// exact distances (bounds.hpp): pass 1 takes a row's k-th smallest upper bound, computes
// the exact distance of every row whose lower bound does not exceed it (a row outside is
// farther than the k-th smallest exact distance) and finds the k-th smallest of those by
// selection; pass 2 computes again the rows whose lower bound does not exceed that value.
// Both passes take the values below it and as many equal to it as it takes, in index
// order, so both see the same distances.
class WholeRows {
public:
    WholeRows(const DistanceCalculator& calculator, const KnnInput& in)
        : calculator_(calculator), bounds_(in), n_(calculator.size()) {}

    // The exact distances from row i to the rows whose lower bound does not exceed
    // `limit` (its own counted as FLT_MAX), in index order; `products` is its row of
    // products.
    void exact_within(std::size_t i, const float* products, float limit, std::vector<std::uint32_t>& rows,
                      std::vector<float>& exact) const {
        rows.clear();
        for (std::size_t j = 0; j < n_; ++j) {
            if (j == i) {
                if (FLT_MAX <= limit) rows.push_back(static_cast<std::uint32_t>(j));
                continue;
            }
            const float m = bounds_.margin(products[j], i, j);
            if (!(bounds_.lower(products[j], m, i, j) > limit)) rows.push_back(static_cast<std::uint32_t>(j));
        }
        exact.resize(rows.size());
        calculator_.row_distances(i, rows.data(), rows.size(), exact.data());
        for (std::size_t t = 0; t < rows.size(); ++t) {
            if (rows[t] == i) exact[t] = FLT_MAX;
        }
    }

    // The k-th smallest upper bound of row i's distances, its own counted as FLT_MAX.
    float kth_upper(std::size_t i, const float* products, std::size_t k, std::vector<float>& upper,
                    std::vector<std::uint32_t>& counts, std::vector<float>& bucket) const {
        upper.resize(n_);
        for (std::size_t j = 0; j < n_; ++j) {
            const float m = bounds_.margin(products[j], i, j);
            upper[j] = j == i ? FLT_MAX : bounds_.upper(products[j], m, i, j);
        }
        return kth_smallest(upper, k, counts, bucket).value;
    }

private:
    const DistanceCalculator& calculator_;
    ProductBounds bounds_;
    std::size_t n_;
};

std::vector<float> threshold_scores(const DistanceCalculator& calculator, std::size_t k) {
    const std::size_t n = calculator.size();
    const KnnInput in = self_search(calculator);
    const WholeRows whole(calculator, in);
    KnnBlocking blocking;
    blocking.query_rows = std::clamp<std::size_t>(kWholeRowsBlock / n, 1, blocking.query_rows);
    blocking.base_rows = n;

    // Scratch of one task: the candidate rows, their distances, the selection's buffers.
    struct Scratch {
        std::vector<std::uint32_t> rows, counts;
        std::vector<float> upper, exact, bucket;
    };
    // Calls row(i, products, scratch) for every row, a block of whole rows at a time.
    auto for_each_row = [&](auto&& row) {
        for_each_product_block(in, blocking, [&](std::size_t, std::size_t) {
            struct Handler {
                decltype(row)& visit;
                Scratch scratch;
                void add(const ProductBlock& b) {
                    for (std::size_t i = b.q0; i < b.q1; ++i) visit(i, b.v + (i - b.q0) * (b.b1 - b.b0), scratch);
                }
                void end() {}
            };
            return Handler{row, {}};
        });
    };

    progress::begin("neighbours", 2 * n);  // two passes over the rows
    std::vector<KthValue> kth(n);
    std::vector<float> root_sums(n);
    for_each_row([&](std::size_t i, const float* products, Scratch& s) {
        progress::advance();
        const float limit = whole.kth_upper(i, products, k, s.upper, s.counts, s.bucket);
        whole.exact_within(i, products, limit, s.rows, s.exact);
        kth[i] = kth_smallest(s.exact, k, s.counts, s.bucket);
        take_smallest(s.exact, kth[i], [](float v) { return std::sqrt(v); });
        root_sums[i] = sum_floats(s.exact.data(), k);
    });
    const float mean = sum_floats(root_sums.data(), n) / static_cast<float>(n * k);

    std::vector<float> scores(n);
    for_each_row([&](std::size_t i, const float* products, Scratch& s) {
        progress::advance();
        whole.exact_within(i, products, kth[i].value, s.rows, s.exact);
        take_smallest(s.exact, kth[i], [mean](float v) { return closeness(std::sqrt(v), mean); });
        scores[i] = sum_floats(s.exact.data(), k) / static_cast<float>(k);
    });
    progress::end();
    return scores;
}

}  // namespace

std::vector<float> closeness_means(float* deltas, std::size_t n, std::size_t k, float mean) {
    std::vector<float> scores(n);
    parallel::for_chunks(n, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            float* row = deltas + i * k;
            for (std::size_t j = 0; j < k; ++j) row[j] = closeness(row[j], mean);
            scores[i] = sum_floats(row, k) / static_cast<float>(k);
        }
    });
    return scores;
}

Typicality::Typicality(Matrix embeddings) : calculator_(std::move(embeddings)) {}

std::vector<float> Typicality::calculate_typicality(std::uint64_t num_nearest_neighbors) const {
    const std::size_t n = size();
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(num_nearest_neighbors, n - 1));
    return k > kMostHeldNeighbours ? threshold_scores(calculator_, k) : nearest_scores(calculator_, k);
}

}  // namespace sorvela
