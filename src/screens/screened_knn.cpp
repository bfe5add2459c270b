#include "screens/screened_knn.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "distance/blas.hpp"
#include "screens/basis.hpp"
#include "search/smallest.hpp"
#include "screens/bound.hpp"
#include "simd/isa.hpp"
#include "search/knn.hpp"
#include "simd/lanes.hpp"
#include "screens/nearest.hpp"
#include "runtime/parallel.hpp"
#include "screens/projection_screen.hpp"

namespace sorvela {

namespace {

using isa::Lanes;
using isa::Level;

constexpr std::size_t kTaskRows = 64;     // query rows per task
constexpr std::size_t kRowsPerCoordBlock = 16;        // rows per block of coordinates
constexpr std::size_t kGroup = 8;         // query rows per pass of the bound kernel
constexpr std::size_t kBaseRows = 2048;   // base rows per call of the bound kernel
constexpr std::size_t kFirstRows = 256;   // base rows of the first call
constexpr std::size_t kHeldPerRow = 512;  // pairs held per query row before some are computed
constexpr std::size_t kSampleRows = 128;  // query rows of the check that the screen pays
constexpr std::size_t kLeftOverShare = 64;  // pays while a sampled row keeps at most n / this
constexpr std::size_t kUnboundedShare = 64;  // at most n / this rows without a bound
constexpr double kTiny = bound::kTiny;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
using bound::down;
using bound::gamma_of;
using bound::kDoubleUnit;
using bound::kUnit;
using bound::up;

// The projected coordinates of every row and the per-row terms of the bound.
// Rows are padded to whole blocks of kRowsPerCoordBlock (zero coordinates, infinite terms).
struct ProjectedRows {
    std::size_t p = 0;
    std::size_t padded = 0;
    std::vector<float> coords;   // blocks of kRowsPerCoordBlock rows, each p x kRowsPerCoordBlock: y~
    std::vector<float> squares;  // padded: |y~|^2
    std::vector<float> upper;    // padded: U
    std::vector<float> lower;    // padded: -L
    float alpha = 0.0f, beta = 0.0f;
    std::size_t unbounded = 0;
};

std::optional<ProjectedRows> project(const DistanceCalculator& calculator, std::size_t wanted_dims) {
    const std::size_t n = calculator.size();
    const std::size_t dim = calculator.dim();
    const PrincipalDirections directions = principal_directions(calculator);
    if (directions.count == 0) return std::nullopt;
    const std::size_t p = wanted_dims != 0 ? wanted_dims : directions_needed(directions.shares, dim);
    if (p == 0 || 4 * p > dim) return std::nullopt;
    const std::vector<double> q = orthonormal_rows(directions.directions, directions.count, p, dim);
    if (q.empty()) return std::nullopt;

    // delta >= max |eigenvalue of QQ^T - 1| by Gershgorin; the margin covers the double
    // sums (each entry within dim 2^-53 of exact).
    double delta = 0.0;
    for (std::size_t a = 0; a < p; ++a) {
        double row_sum = 0.0;
        for (std::size_t b = 0; b < p; ++b) {
            double s = 0.0;
            for (std::size_t j = 0; j < dim; ++j) s += q[a * dim + j] * q[b * dim + j];
            row_sum += std::fabs(a == b ? s - 1.0 : s);
        }
        delta = std::max(delta, row_sum);
    }
    delta += 1e-10;
    if (!(delta < 1e-6)) return std::nullopt;
    std::vector<double> centre(dim);
    for (std::size_t j = 0; j < dim; ++j) centre[j] = static_cast<float>(directions.mean[j]);

    // Rounding allowances. eps: y~ against Q (x - c) (float rounding of y plus the double
    // product); c2: A against |Q u| (the float A^2 and eps on both rows, norms of y~ at
    // most (1 + 1e-5) M); the rest from the slack terms of the header.
    const double frobenius = std::sqrt(static_cast<double>(p) * (1.0 + delta));
    const double product_error = gamma_of(static_cast<double>(dim + 2), kDoubleUnit) * frobenius;
    const double eps = 1.01 * kUnit + 2.0 * product_error;
    const double growth = 1.0 + 1e-5;
    const double c1 = gamma_of(static_cast<double>(p + 4), kUnit) * growth * growth;
    const double c2 = c1 + 2.0 * growth * eps + eps * eps;
    ProjectedRows out;
    out.p = p;
    out.alpha = up(0.5 / (1.0 - delta));
    out.beta = down(0.5 / (1.0 + delta));
    const double gamma_d = gamma_of(static_cast<double>(dim + 8), kUnit);
    const double c3 = (2.0 * static_cast<double>(out.alpha) * c2 + gamma_d + 8.0 * kUnit) * 1.01;

    out.padded = (n + kRowsPerCoordBlock - 1) / kRowsPerCoordBlock * kRowsPerCoordBlock;
    out.coords.assign(out.padded * p, 0.0f);
    out.squares.assign(out.padded, 0.0f);
    out.upper.assign(out.padded, kInfinity);
    out.lower.assign(out.padded, -kInfinity);
    constexpr std::size_t kRowsPerProduct = 512;  // a multiple of kRowsPerCoordBlock
    std::vector<std::size_t> unbounded((n + kRowsPerProduct - 1) / kRowsPerProduct, 0);
    parallel::for_chunks(n, kRowsPerProduct, [&](std::size_t begin, std::size_t end) {
        const std::size_t rows = end - begin;
        std::vector<double> centred(rows * dim);
        std::vector<double> y(rows * p);
        std::vector<double> norms(rows), centred_squares(rows);
        std::vector<char> bounded(rows, 0);
        for (std::size_t r = 0; r < rows; ++r) {
            const float* x = calculator.embeddings().row(begin + r);
            double* c = centred.data() + r * dim;
            double plain = 0.0, shifted = 0.0;
            for (std::size_t j = 0; j < dim; ++j) {
                const double v = x[j];
                c[j] = v - centre[j];
                plain += v * v;
                shifted += c[j] * c[j];
            }
            const double m = std::sqrt(std::max(plain, shifted)) * (1.0 + 1e-12);
            const float h = calculator.half_squared_norms()[begin + r];
            if (bound::screenable(m) && std::isfinite(h)) {
                bounded[r] = 1;
            } else {
                std::fill(c, c + dim, 0.0);  // keeps the product finite
            }
            norms[r] = m;
            centred_squares[r] = shifted;
        }
        blas::gemm_transposed(centred.data(), rows, q.data(), p, dim, y.data());
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t i = begin + r;
            if (!bounded[r]) {
                ++unbounded[begin / kRowsPerProduct];
                continue;
            }
            const double m = norms[r];
            double y_squares = 0.0, coord_squares = 0.0;
            for (std::size_t k = 0; k < p; ++k) {
                const double v = y[r * p + k];
                const float f = static_cast<float>(v);
                out.coords[(i / kRowsPerCoordBlock) * kRowsPerCoordBlock * p + k * kRowsPerCoordBlock + i % kRowsPerCoordBlock] = f;
                y_squares += v * v;
                coord_squares += static_cast<double>(f) * f;
            }
            // |Pi (x - c)|^2 >= (|y| - e)^2 / (1 + delta), e the error of the double product.
            const double projected = std::max(0.0, std::sqrt(y_squares) * (1.0 - 1e-15) - product_error * m);
            const double projected_squares = projected * projected / (1.0 + delta) * (1.0 - 1e-15);
            const double residual = std::max(0.0, centred_squares[r] * (1.0 + 1e-12) - projected_squares) +
                                    1e-12 * m * m;
            out.squares[i] = static_cast<float>(coord_squares);
            const double lower = c3 * m * m + kTiny;
            out.lower[i] = -up(lower * (1.0 + 1e-12));
            out.upper[i] = up((residual + lower) * (1.0 + 1e-12));
        }
    });
    for (std::size_t u : unbounded) out.unbounded += u;
    return out;
}

// Both bounds for kGroup query rows against `blocks` blocks of base rows: with
//
//   a = (q_square + squares[j]) - 2 y~_q . y~_j   (the dot product fused, in order),
//   lo = beta a + (q_lower + lower[j]),   hi = alpha a + (q_upper + upper[j])
//
// (lower terms negated), row g's j with lo not above limit[g] (NaN included) go to
// index[g * stride + ...], with lo and hi; found[g] counts them.
struct BoundArgs {
    const float* coords;  // the first block
    const float* squares;  // of its first row
    const float* lower;
    const float* upper;
    std::size_t blocks, p;
    float alpha, beta;
    const float* query;     // kGroup x p
    const float* q_square;  // kGroup
    const float* q_lower;   // kGroup
    const float* q_upper;   // kGroup
    const float* limit;     // kGroup
    std::size_t stride;
    std::uint32_t* index;  // kGroup x stride
    float* low;            // kGroup x stride
    float* high;           // kGroup x stride
    std::size_t* found;    // kGroup
};

template <int W>
[[gnu::always_inline]] inline void bound_lanes(const BoundArgs& a) {
    using F = typename isa::Lanes<W>::F;
    using I = typename isa::Lanes<W>::I;
    const std::size_t p = a.p;
    for (std::size_t b = 0; b < a.blocks; ++b) {
        const float* block = a.coords + b * kRowsPerCoordBlock * p;
        for (std::size_t part = 0; part < kRowsPerCoordBlock; part += W) {
            F acc[kGroup] = {};
            for (std::size_t k = 0; k < p; ++k) {
                const F c = load_lanes<F>(block + k * kRowsPerCoordBlock + part);
#pragma GCC unroll 8
                for (std::size_t g = 0; g < kGroup; ++g) acc[g] = fma_lanes(splat(a.query + g * p + k, F{}), c, acc[g]);
            }
            const std::size_t j0 = b * kRowsPerCoordBlock + part;
            const F squares = load_lanes<F>(a.squares + j0);
            const F lower = load_lanes<F>(a.lower + j0);
            for (std::size_t g = 0; g < kGroup; ++g) {
                const F d = (a.q_square[g] + squares) - 2.0f * acc[g];
                const F lo = a.beta * d + (a.q_lower[g] + lower);
                const I keep = ~(lo > a.limit[g]);
                const F hi = a.alpha * d + (a.q_upper[g] + load_lanes<F>(a.upper + j0));
                for_set_lanes<W>(keep, [&](int l) {
                    const std::size_t at = g * a.stride + a.found[g]++;
                    a.index[at] = static_cast<std::uint32_t>(j0 + static_cast<std::size_t>(l));
                    a.low[at] = lo[l];
                    a.high[at] = hi[l];
                });
            }
        }
    }
}

struct Bound {
    template <Level L>
    [[gnu::always_inline]] static void run(const BoundArgs* a) {
        bound_lanes<isa::float_lanes<L>>(*a);
    }
};

constexpr auto kBound = isa::versions<Bound, void(const BoundArgs*), Level::V4, Level::V3, Level::Base>();

using BoundFn = void (*)(const BoundArgs*);

struct Kernels {
    BoundFn bound;
    isa::Level level;  // of exact_pair_distances
};

// The search for the query rows `rows` (each a row of the set): out (rows x k) gets their
// k smallest distances, ascending; with out null only the pairs left for exact products
// are counted. Returns that count.
//
// One pass over the base, a chunk of rows at a time. Each row keeps the k smallest upper
// bounds and the k smallest exact distances found so far (its own FLT_MAX among both);
// the smaller of their k-th values bounds the k-th smallest distance overall, so a base
// row whose lower bound exceeds it, then or later, is not among the k. The pairs within
// it are held with their lower bounds and get exact products at the end, with the final
// bound; when many are held, those the bound has since ruled out are dropped, and if
// still many, the rest get their exact products at once.
std::size_t search_rows(const DistanceCalculator& calculator, const ProjectedRows& pr, const std::uint32_t* rows,
                        std::size_t count, std::size_t k, float* out, const Kernels& kernels) {
    const std::size_t n = calculator.size();
    const std::size_t p = pr.p;
    const float* x = calculator.embeddings().values.data();
    const float* h = calculator.half_squared_norms().data();
    const KnnInput self{x, h, n, x, h, n, calculator.dim()};

    // The query rows' terms, in groups of kGroup (a partial group repeats its last row).
    const std::size_t groups = (count + kGroup - 1) / kGroup;
    std::vector<float> query(groups * kGroup * p), q_square(groups * kGroup), q_upper(groups * kGroup),
        q_lower(groups * kGroup);
    for (std::size_t r = 0; r < groups * kGroup; ++r) {
        const std::size_t q = rows[std::min(r, count - 1)];
        for (std::size_t c = 0; c < p; ++c) {
            query[r * p + c] = pr.coords[(q / kRowsPerCoordBlock) * kRowsPerCoordBlock * p + c * kRowsPerCoordBlock + q % kRowsPerCoordBlock];
        }
        q_square[r] = pr.squares[q];
        q_upper[r] = pr.upper[q];
        q_lower[r] = pr.lower[q];
    }
    const std::size_t chunk = std::min(kBaseRows, pr.padded);
    std::vector<std::uint32_t> index(kGroup * chunk);
    std::vector<float> low(kGroup * chunk), high(kGroup * chunk);

    std::vector<float> upper_values(count * k);
    std::vector<float> own_values(out == nullptr ? count * k : 0);
    float* exact_values = out != nullptr ? out : own_values.data();
    std::vector<Smallest> upper, nearest;
    for (std::size_t r = 0; r < count; ++r) {
        upper.emplace_back(upper_values.data() + r * k, k);
        nearest.emplace_back(exact_values + r * k, k);
        upper[r].offer(FLT_MAX);
        nearest[r].offer(FLT_MAX);
    }
    auto limit_of = [&](std::size_t r) { return std::min(upper[r].limit(), nearest[r].limit()); };

    // The pairs held: (row r of the task, base row j) and the lower bound.
    struct Held {
        std::uint32_t r, j;
        float low;
    };
    std::vector<Held> held;
    const std::size_t most_held = count * kHeldPerRow;
    std::vector<RowPair> pairs;
    std::vector<float> exact;
    std::size_t computed = 0;
    auto drop_ruled_out = [&] {
        std::size_t kept = 0;
        for (const Held& e : held) {
            if (!(e.low > limit_of(e.r))) held[kept++] = e;
        }
        held.resize(kept);
    };
    auto compute_held = [&] {
        computed += held.size();
        if (out != nullptr && !held.empty()) {
            pairs.resize(held.size());
            for (std::size_t e = 0; e < held.size(); ++e) pairs[e] = {rows[held[e].r], held[e].j};
            exact.resize(held.size());
            exact_pair_distances(self, pairs.data(), pairs.size(), exact.data(), kernels.level);
            for (std::size_t e = 0; e < held.size(); ++e) nearest[held[e].r].offer(exact[e]);
        }
        held.clear();
    };

    // A short first chunk gives every row a bound before the long ones.
    for (std::size_t b0 = 0, b1 = std::min(pr.padded, kFirstRows); b0 < pr.padded;
         b0 = b1, b1 = std::min(pr.padded, b1 + chunk)) {
        if (b0 > 0) interrupt::poll();
        const std::size_t blocks = (b1 - b0) / kRowsPerCoordBlock;
        for (std::size_t g0 = 0; g0 < groups * kGroup; g0 += kGroup) {
            float limit[kGroup];
            std::size_t found[kGroup] = {};
            for (std::size_t g = 0; g < kGroup; ++g) limit[g] = limit_of(std::min(g0 + g, count - 1));
            const BoundArgs args{pr.coords.data() + b0 * p, pr.squares.data() + b0, pr.lower.data() + b0,
                                 pr.upper.data() + b0, blocks, p, pr.alpha, pr.beta, query.data() + g0 * p,
                                 q_square.data() + g0, q_lower.data() + g0, q_upper.data() + g0, limit, chunk,
                                 index.data(), low.data(), high.data(), found};
            kernels.bound(&args);
            for (std::size_t g = 0; g < kGroup && g0 + g < count; ++g) {
                const std::size_t r = g0 + g;
                for (std::size_t f = 0; f < found[g]; ++f) {
                    const std::size_t j = b0 + index[g * chunk + f];
                    if (j >= n || j == rows[r]) continue;
                    const float hi = high[g * chunk + f];
                    if (hi == hi) upper[r].offer(hi);
                    held.push_back({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(j), low[g * chunk + f]});
                }
            }
        }
        if (held.size() > most_held) {
            drop_ruled_out();
            if (held.size() > most_held / 2) compute_held();
        }
    }
    drop_ruled_out();
    compute_held();
    if (out != nullptr) {
        for (const Smallest& s : nearest) s.sort();
    }
    return computed;
}

}  // namespace

bool screened_nearest_distances(const DistanceCalculator& calculator, std::size_t k, float* out,
                                const ScreenedKnnOptions& options) {
    const std::size_t n = calculator.size();
    if (k == 0 || k >= n || n < std::max<std::size_t>(options.min_rows, 2)) return false;
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    const std::optional<ProjectedRows> projection = project(calculator, options.dims);
    if (!projection || projection->unbounded * kUnboundedShare > n) return false;
    const Kernels kernels{isa::choose(kBound, options.level), options.level};

    if (!options.always) {
        // Evenly spaced rows: the screen pays while they keep few pairs for exact products.
        const std::size_t count = std::min(n, kSampleRows);
        std::vector<std::uint32_t> sample(count);
        for (std::size_t s = 0; s < count; ++s) sample[s] = static_cast<std::uint32_t>(s * n / count);
        const std::size_t left = search_rows(calculator, *projection, sample.data(), count, k, nullptr, kernels);
        if (left * kLeftOverShare > count * n) return false;
    }

    parallel::for_chunks(n, kTaskRows, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> rows(end - begin);
        for (std::size_t i = begin; i < end; ++i) rows[i - begin] = static_cast<std::uint32_t>(i);
        search_rows(calculator, *projection, rows.data(), rows.size(), k, out + begin * k, kernels);
    });
    return true;
}

}  // namespace sorvela
