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
#include "runtime/progress.hpp"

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

// The rounding allowances of the bound (see the header): eps, y~ against Q (x - c) (float
// rounding of y plus the double product); c2, A against |Q u| (the float A^2 and eps on
// both rows, norms of y~ at most (1 + 1e-5) M); c3 the rest, from the slack terms.
struct Allowances {
    double delta = 0.0;          // >= max |eigenvalue of QQ^T - 1|
    double product_error = 0.0;  // of the double product Q (x - c), per unit of M
    double c3 = 0.0;
    float alpha = 0.0f, beta = 0.0f;
};

Allowances allowances(std::size_t p, std::size_t dim, double delta) {
    Allowances a;
    a.delta = delta;
    const double frobenius = std::sqrt(static_cast<double>(p) * (1.0 + delta));
    a.product_error = gamma_of(static_cast<double>(dim + 2), kDoubleUnit) * frobenius;
    const double eps = 1.01 * kUnit + 2.0 * a.product_error;
    const double growth = 1.0 + 1e-5;
    const double c1 = gamma_of(static_cast<double>(p + 4), kUnit) * growth * growth;
    const double c2 = c1 + 2.0 * growth * eps + eps * eps;
    a.alpha = up(0.5 / (1.0 - delta));
    a.beta = down(0.5 / (1.0 + delta));
    const double gamma_d = gamma_of(static_cast<double>(dim + 8), kUnit);
    a.c3 = (2.0 * static_cast<double>(a.alpha) * c2 + gamma_d + 8.0 * kUnit) * 1.01;
    return a;
}

// Rows begin .. end - 1 projected: their coordinates y~ and terms into `out`; returns how
// many have no bound (not finite, or too large).
std::size_t project_chunk(const DistanceCalculator& calculator, const std::vector<double>& q,
                         const std::vector<double>& centre, const Allowances& a, std::size_t begin, std::size_t end,
                         ProjectedRows& out) {
    const std::size_t dim = calculator.dim();
    const std::size_t p = out.p;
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
    std::size_t unbounded = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t i = begin + r;
        if (!bounded[r]) {
            ++unbounded;
            continue;
        }
        const double m = norms[r];
        double y_squares = 0.0, coord_squares = 0.0;
        float* block = out.coords.data() + (i / kRowsPerCoordBlock) * kRowsPerCoordBlock * p + i % kRowsPerCoordBlock;
        for (std::size_t k = 0; k < p; ++k) {
            const double v = y[r * p + k];
            const float f = static_cast<float>(v);
            block[k * kRowsPerCoordBlock] = f;
            y_squares += v * v;
            coord_squares += static_cast<double>(f) * f;
        }
        // |Pi (x - c)|^2 >= (|y| - e)^2 / (1 + delta), e the error of the double product.
        const double projected = std::max(0.0, std::sqrt(y_squares) * (1.0 - 1e-15) - a.product_error * m);
        const double projected_squares = projected * projected / (1.0 + a.delta) * (1.0 - 1e-15);
        const double residual =
            std::max(0.0, centred_squares[r] * (1.0 + 1e-12) - projected_squares) + 1e-12 * m * m;
        out.squares[i] = static_cast<float>(coord_squares);
        const double lower = a.c3 * m * m + kTiny;
        out.lower[i] = -up(lower * (1.0 + 1e-12));
        out.upper[i] = up((residual + lower) * (1.0 + 1e-12));
    }
    return unbounded;
}

std::optional<ProjectedRows> project(const DistanceCalculator& calculator, std::size_t wanted_dims) {
    const std::size_t n = calculator.size();
    const std::size_t dim = calculator.dim();
    const PrincipalDirections directions = principal_directions(calculator);
    if (directions.count == 0) return std::nullopt;
    const std::size_t p = wanted_dims != 0 ? wanted_dims : directions_needed(directions.shares, dim);
    if (p == 0 || 4 * p > dim) return std::nullopt;
    const std::vector<double> q = orthonormal_rows(directions.directions, directions.count, p, dim);
    if (q.empty()) return std::nullopt;
    // The margin covers the double sums of the Gram matrix.
    const double delta = gram_bounds(q.data(), p, dim, true).largest_row_sum + 1e-10;
    if (!(delta < 1e-6)) return std::nullopt;
    const Allowances a = allowances(p, dim, delta);
    std::vector<double> centre(dim);
    for (std::size_t j = 0; j < dim; ++j) centre[j] = static_cast<float>(directions.mean[j]);

    ProjectedRows out;
    out.p = p;
    out.alpha = a.alpha;
    out.beta = a.beta;
    out.padded = (n + kRowsPerCoordBlock - 1) / kRowsPerCoordBlock * kRowsPerCoordBlock;
    out.coords.assign(out.padded * p, 0.0f);
    out.squares.assign(out.padded, 0.0f);
    out.upper.assign(out.padded, kInfinity);
    out.lower.assign(out.padded, -kInfinity);
    constexpr std::size_t kRowsPerProduct = 512;  // a multiple of kRowsPerCoordBlock
    std::vector<std::size_t> unbounded((n + kRowsPerProduct - 1) / kRowsPerProduct, 0);
    parallel::for_chunks(n, kRowsPerProduct, [&](std::size_t begin, std::size_t end) {
        unbounded[begin / kRowsPerProduct] = project_chunk(calculator, q, centre, a, begin, end, out);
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

// The search of a task's query rows. One pass over the base, a chunk of rows at a time. Each row keeps the k smallest upper
// bounds and the k smallest exact distances found so far (its own FLT_MAX among both);
// the smaller of their k-th values bounds the k-th smallest distance overall, so a base
// row whose lower bound exceeds it, then or later, is not among the k. The pairs within
// it are held with their lower bounds and get exact products at the end, with the final
// bound; when many are held, those the bound has since ruled out are dropped, and if
// still many, the rest get their exact products at once.
class RowSearch {
public:
    RowSearch(const DistanceCalculator& calculator, const ProjectedRows& pr, const std::uint32_t* rows,
              std::size_t count, std::size_t k, float* out, const Kernels& kernels)
        : calculator_(calculator), pr_(pr), rows_(rows), count_(count), out_(out), kernels_(kernels),
          groups_((count + kGroup - 1) / kGroup), chunk_(std::min(kBaseRows, pr.padded)),
          upper_values_(count * k), own_values_(out == nullptr ? count * k : 0) {
        take_query_terms();
        index_.resize(kGroup * chunk_);
        low_.resize(kGroup * chunk_);
        high_.resize(kGroup * chunk_);
        float* exact_values = out != nullptr ? out : own_values_.data();
        for (std::size_t r = 0; r < count; ++r) {
            upper_.emplace_back(upper_values_.data() + r * k, k);
            nearest_.emplace_back(exact_values + r * k, k);
            upper_[r].offer(FLT_MAX);
            nearest_[r].offer(FLT_MAX);
        }
    }

    // One pass over the base, a chunk of rows at a time; a short first chunk gives every
    // row a bound before the long ones. Returns the number of pairs computed exactly.
    std::size_t run() {
        const std::size_t most_held = count_ * kHeldPerRow;
        for (std::size_t b0 = 0, b1 = std::min(pr_.padded, kFirstRows); b0 < pr_.padded;
             b0 = b1, b1 = std::min(pr_.padded, b1 + chunk_)) {
            if (b0 > 0) interrupt::poll();
            bound_chunk(b0, b1);
            if (held_.size() > most_held) {
                drop_ruled_out();
                if (held_.size() > most_held / 2) compute_held();
            }
        }
        drop_ruled_out();
        compute_held();
        if (out_ != nullptr) {
            for (const Smallest& s : nearest_) s.sort();
        }
        return computed_;
    }

private:
    // The query rows' terms, in groups of kGroup (a partial group repeats its last row).
    void take_query_terms() {
        const std::size_t p = pr_.p;
        const std::size_t padded = groups_ * kGroup;
        query_.resize(padded * p);
        q_square_.resize(padded);
        q_upper_.resize(padded);
        q_lower_.resize(padded);
        for (std::size_t r = 0; r < padded; ++r) {
            const std::size_t q = rows_[std::min(r, count_ - 1)];
            const float* block = pr_.coords.data() + (q / kRowsPerCoordBlock) * kRowsPerCoordBlock * p + q % kRowsPerCoordBlock;
            for (std::size_t c = 0; c < p; ++c) query_[r * p + c] = block[c * kRowsPerCoordBlock];
            q_square_[r] = pr_.squares[q];
            q_upper_[r] = pr_.upper[q];
            q_lower_[r] = pr_.lower[q];
        }
    }

    float limit_of(std::size_t r) const { return std::min(upper_[r].limit(), nearest_[r].limit()); }

    // Base rows b0 .. b1 - 1 against every query row: their upper bounds offered, the pairs
    // within the rows' limits held.
    void bound_chunk(std::size_t b0, std::size_t b1) {
        const std::size_t n = calculator_.size();
        const std::size_t p = pr_.p;
        const std::size_t blocks = (b1 - b0) / kRowsPerCoordBlock;
        for (std::size_t g0 = 0; g0 < groups_ * kGroup; g0 += kGroup) {
            float limit[kGroup];
            std::size_t found[kGroup] = {};
            for (std::size_t g = 0; g < kGroup; ++g) limit[g] = limit_of(std::min(g0 + g, count_ - 1));
            const BoundArgs args{pr_.coords.data() + b0 * p, pr_.squares.data() + b0, pr_.lower.data() + b0,
                                 pr_.upper.data() + b0, blocks, p, pr_.alpha, pr_.beta, query_.data() + g0 * p,
                                 q_square_.data() + g0, q_lower_.data() + g0, q_upper_.data() + g0, limit, chunk_,
                                 index_.data(), low_.data(), high_.data(), found};
            kernels_.bound(&args);
            for (std::size_t g = 0; g < kGroup && g0 + g < count_; ++g) {
                const std::size_t r = g0 + g;
                for (std::size_t f = 0; f < found[g]; ++f) {
                    const std::size_t j = b0 + index_[g * chunk_ + f];
                    if (j >= n || j == rows_[r]) continue;
                    const float hi = high_[g * chunk_ + f];
                    if (hi == hi) upper_[r].offer(hi);
                    held_.push_back({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(j), low_[g * chunk_ + f]});
                }
            }
        }
    }

    void drop_ruled_out() {
        std::size_t kept = 0;
        for (const Held& e : held_) {
            if (!(e.low > limit_of(e.r))) held_[kept++] = e;
        }
        held_.resize(kept);
    }

    // The held pairs' exact distances (only counted when there is no output).
    void compute_held() {
        computed_ += held_.size();
        if (out_ != nullptr && !held_.empty()) {
            const float* x = calculator_.embeddings().values.data();
            const float* h = calculator_.half_squared_norms().data();
            const KnnInput self{x, h, calculator_.size(), x, h, calculator_.size(), calculator_.dim()};
            pairs_.resize(held_.size());
            for (std::size_t e = 0; e < held_.size(); ++e) pairs_[e] = {rows_[held_[e].r], held_[e].j};
            exact_.resize(held_.size());
            exact_pair_distances(self, pairs_.data(), pairs_.size(), exact_.data(), kernels_.level);
            for (std::size_t e = 0; e < held_.size(); ++e) nearest_[held_[e].r].offer(exact_[e]);
        }
        held_.clear();
    }

    // A pair held: row r of the task, base row j, and its lower bound.
    struct Held {
        std::uint32_t r, j;
        float low;
    };

    const DistanceCalculator& calculator_;
    const ProjectedRows& pr_;
    const std::uint32_t* rows_;
    std::size_t count_;
    float* out_;
    const Kernels& kernels_;
    std::size_t groups_, chunk_;
    std::vector<float> query_, q_square_, q_upper_, q_lower_;  // the query rows' terms
    std::vector<std::uint32_t> index_;                         // the bound kernel's output
    std::vector<float> low_, high_;
    std::vector<float> upper_values_, own_values_;
    std::vector<Smallest> upper_, nearest_;  // per query row: k smallest upper bounds, exact distances
    std::vector<Held> held_;
    std::vector<RowPair> pairs_;
    std::vector<float> exact_;
    std::size_t computed_ = 0;
};

// The search for the query rows `rows` (each a row of the set): out (rows x k) gets their
// k smallest distances, ascending; with out null only the pairs left for exact products
// are counted. Returns that count.
std::size_t search_rows(const DistanceCalculator& calculator, const ProjectedRows& pr, const std::uint32_t* rows,
                        std::size_t count, std::size_t k, float* out, const Kernels& kernels) {
    return RowSearch(calculator, pr, rows, count, k, out, kernels).run();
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

    progress::begin("neighbours", n);
    parallel::for_chunks(n, kTaskRows, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> rows(end - begin);
        for (std::size_t i = begin; i < end; ++i) rows[i - begin] = static_cast<std::uint32_t>(i);
        search_rows(calculator, *projection, rows.data(), rows.size(), k, out + begin * k, kernels);
        progress::advance(end - begin);
    });
    progress::end();
    return true;
}

}  // namespace sorvela
