/*
 * Builds byte codes for a calculator's rows in a few leading directions and uses them to skip
 * exact distances that cannot lower a row's current limit. Construction samples the rows, finds
 * the directions, sets an offset and scale for each and then codes every row, recording in a
 * per-row slack how far its codes and the float arithmetic may be off. For a chosen row, a vector
 * kernel compares code distances with radii derived from the limits, and the rows it keeps get
 * exact distances. Limits and radii are caller-owned arrays that must stay in step, so radii are
 * computed before the first pass and updated with each lowered limit.
 */
#include "screens/projection_screen.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "distance/blas.hpp"
#include "screens/bound.hpp"
#include "simd/isa.hpp"
#include "simd/lanes.hpp"
#include "runtime/panic.hpp"
#include "runtime/parallel.hpp"
#include "runtime/progress.hpp"

namespace sorvela {

namespace {

using isa::Lanes;

constexpr std::size_t kRowsPerCodeBlock = 16;             // rows per block of codes
// It sizes the stack buffers that receive one chunk's candidates, so a chunk must never hold more
// rows than this. Being a multiple of the block size also makes each chunk start on a block
// boundary.
constexpr std::size_t kRowsPerChunk = 4096;    // a multiple of kRowsPerCodeBlock
constexpr double kTiny = bound::kTiny;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Lowers the float sum of squares before the comparison, so that its rounding cannot rule out a
// row. With an error near 2^-24 per term, 2^-14 leaves room for about a thousand terms.
constexpr float kShrink = 1.0f - 0x1p-14f;
constexpr float kGrow = 1.0f + 0x1p-20f;

// Offsets of the rows in `blocks` blocks of codes that the codes cannot rule out, in
// `out`; returns their number. Every version performs the same operations per row.
template <int W>
[[gnu::always_inline]] inline std::size_t candidates_lanes(const std::int8_t* codes, std::size_t blocks,
                                                           std::size_t p, const float* weights,
                                                           const float* query, const float* radii,
                                                           float query_slack, std::uint32_t* out) {
    using F = typename Lanes<W>::F;
    using B = typename Lanes<W>::B;
    using I = typename Lanes<W>::I;
    typedef std::int16_t S __attribute__((vector_size(W * 2)));
    std::size_t count = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        // A block stores 16 rows coordinate by coordinate: 16 codes for k = 0, then 16 for k = 1,
        // and so on, so one load yields the same coordinate of W neighbouring rows.
        const std::int8_t* block = codes + b * kRowsPerCodeBlock * p;
        for (std::size_t part = 0; part < kRowsPerCodeBlock; part += W) {
            F acc = {};
            for (std::size_t k = 0; k < p; ++k) {
                B c;
                std::memcpy(&c, block + k * kRowsPerCodeBlock + part, sizeof c);
                // Widened one step at a time, which every instruction set does in lanes.
                const S wide = __builtin_convertvector(c, S);
                // Both rows share the offset of coordinate k, so it cancels and only the code
                // difference matters. That difference is at most 254, so it and its square are
                // exact in float; rounding starts with the weight.
                const F diff = __builtin_convertvector(__builtin_convertvector(wide, I), F) - query[k];
                acc += (diff * diff) * weights[k];
            }
            F r;
            std::memcpy(&r, radii + b * kRowsPerCodeBlock + part, sizeof r);
            // Kept: not acc (1 - 2^-14) >= t^2 (1 + 2^-20), with t = R_i + a_a clamped to 0
            // from below (a radius of -inf, a bound of 0, is always skipped).
            F t = r + query_slack;
            const F zero = {};
            t = t > zero ? t : zero;
            // The test is negated so that a NaN or an infinite radius keeps the row: an uncoded
            // row has infinite slack, the comparison fails and the exact distance is computed.
            // Writing it as a plain less-than would drop rows on NaN.
            const I keep = ~(acc * kShrink >= (t * t) * kGrow);
            for_set_lanes<W>(keep, [&](int j) {
                out[count++] = static_cast<std::uint32_t>(b * kRowsPerCodeBlock + part + static_cast<std::size_t>(j));
            });
        }
    }
    return count;
}

struct CandidatesOf {
    template <isa::Level L>
    [[gnu::always_inline]] static std::size_t run(const std::int8_t* codes, std::size_t blocks, std::size_t p,
                                                  const float* weights, const float* query, const float* radii,
                                                  float query_slack, std::uint32_t* out) {
        return candidates_lanes<isa::float_lanes<L>>(codes, blocks, p, weights, query, radii, query_slack, out);
    }
};

using isa::Level;
// One kernel per listed instruction level, from which for_candidates picks by the requested level.
constexpr auto kCandidates =
    isa::versions<CandidatesOf,
                  std::size_t(const std::int8_t*, std::size_t, std::size_t, const float*, const float*, const float*,
                              float, std::uint32_t*),
                  Level::V4, Level::V3, Level::Base>();

}  // namespace

namespace {

// The offset and scale of every coordinate, from the sample's coordinates (in the
// sample's units: y = scale * (sample row . Q_k) + mean . Q_k); rows beyond the sample's
// range are clipped, which their measured error covers.
struct CoordinateScales {
    std::vector<float> offsets, scales;
    std::vector<float> weights;  // s_k^2, rounded down
};

// Projects the sample onto the p directions and fits the code range of each one to the spread
// found there.
CoordinateScales coordinate_scales(const CentredSample& sample, const std::vector<float>& q, std::size_t p,
                                   std::size_t dim) {
    const std::size_t m = sample.m;
    std::vector<float> coords(m * p);
    blas::gemm(false, true, m, p, dim, sample.rows.data(), dim, q.data(), dim, coords.data(), p);
    CoordinateScales out;
    out.offsets.resize(p);
    out.scales.resize(p);
    out.weights.resize(p);
    for (std::size_t k = 0; k < p; ++k) {
        // Starting both ends at zero keeps the sample's mean inside the range, and a direction
        // without spread gets low = high = 0.
        double low = 0.0, high = 0.0, centre = 0.0;
        for (std::size_t r = 0; r < m; ++r) {
            low = std::min(low, static_cast<double>(coords[r * p + k]));
            high = std::max(high, static_cast<double>(coords[r * p + k]));
        }
        for (std::size_t j = 0; j < dim; ++j) centre += sample.mean[j] * q[k * dim + j];
        out.offsets[k] = static_cast<float>(centre + sample.scale * 0.5 * (low + high));
        // The 5% headroom keeps sampled extremes off the clipping limit: with low = -2, high = 6
        // and a sample scale of 1, the scale is 4 * 1.05 / 127 = 0.0331 and the extremes land near
        // code 121 in magnitude. The floor prevents a division by zero in code_rows where a
        // direction has no spread.
        out.scales[k] = std::max(static_cast<float>(sample.scale * 0.5 * (high - low) * 1.05 / 127.0), 0x1p-50f);
        // Rounded down so that the weighted code distance is not overstated, which could rule out
        // a row wrongly.
        out.weights[k] = bound::down(static_cast<double>(out.scales[k]) * out.scales[k]);
    }
    return out;
}

}  // namespace

// Returns nothing where the screen does not apply: fewer than 32 rows or the requested minimum,
// fewer than 64 dimensions, or a requested count above a quarter of the dimensions (at most 64 for
// 256). A count of 0 lets the data decide, and then a preliminary test may end the work before the
// sample is taken.
std::optional<ProjectionScreen> ProjectionScreen::build(const DistanceCalculator& calculator,
                                                        const ProjectionOptions& options) {
    const std::size_t n = calculator.size();
    const std::size_t dim = calculator.dim();
    if (n < std::max<std::size_t>(options.min_rows, 2 * kRowsPerCodeBlock) || dim < 64) return std::nullopt;
    if (options.dims != 0 && 4 * options.dims > dim) return std::nullopt;

    const progress::Subtask task("projected codes", n);
    if (options.dims == 0 && !few_directions_may_serve(calculator)) return std::nullopt;
    const CentredSample sample = centred_sample(calculator);
    if (sample.m == 0) return std::nullopt;
    const Basis basis = strongest_directions(sample.rows, sample.m, dim);
    const std::size_t p = options.dims != 0 ? options.dims : directions_needed(basis.shares, dim);
    if (p == 0) return std::nullopt;

    ProjectionScreen out;
    out.rows_ = n;
    out.dims_ = p;
    // Q: the first p directions; missing ones (rank-deficient rows) stay zero.
    std::vector<float> q(p * dim, 0.0f);
    std::copy_n(basis.directions.begin(), std::min(q.size(), basis.directions.size()), q.begin());
    // rho^2 >= ||Q Q^T||_2, bounded by the largest absolute row sum of the Gram matrix
    // (products of floats are exact in double; the margin covers the double sums).
    const GramBounds gram = gram_bounds(q.data(), p, dim, false);
    out.rho_ = bound::up(std::sqrt(gram.largest_row_sum * (1.0 + 1e-9)));
    const CoordinateScales coordinates = coordinate_scales(sample, q, p, dim);
    out.weights_ = coordinates.weights;
    // Must come last: code_rows reads rows_, dims_ and rho_. The square root of the Gram trace is
    // the Frobenius norm of Q, which scales the rounding error of the projection.
    out.code_rows(calculator, q, coordinates.offsets, coordinates.scales, std::sqrt(gram.trace * (1.0 + 1e-9)));
    return out;
}

// Codes every row, measuring its error against the float coordinates Q x_i, and its slack.
void ProjectionScreen::code_rows(const DistanceCalculator& calculator, const std::vector<float>& q,
                                 const std::vector<float>& offsets, const std::vector<float>& scales,
                                 double frobenius_up) {
    const std::size_t n = rows_, p = dims_, dim = calculator.dim();
    const double gamma = bound::product_gamma(dim);
    const double root_gamma = std::sqrt(gamma);
    const double rho_up = static_cast<double>(rho_);
    const std::vector<float>& half_norms = calculator.half_squared_norms();
    const std::size_t blocks = (n + kRowsPerCodeBlock - 1) / kRowsPerCodeBlock;
    codes_.assign(blocks * kRowsPerCodeBlock * p, 0);
    // Infinite slack is the default, so a row skipped below stays a candidate whenever its limit
    // is positive.
    slack_.assign(n, kInfinity);
    constexpr std::size_t kRowsPerProduct = 1024;
    parallel::for_chunks(n, kRowsPerProduct, [&](std::size_t begin, std::size_t end) {
        progress::advance(end - begin);
        std::vector<float> y((end - begin) * p);
        blas::gemm_transposed(calculator.embeddings().row(begin), end - begin, q.data(), p, dim, y.data());
        for (std::size_t i = begin; i < end; ++i) {
            const double norm = bound::norm_from_half_norm(half_norms[i], gamma);
            if (!bound::screenable(norm)) continue;  // never skipped
            const float* yi = y.data() + (i - begin) * p;
            // First byte of row i, whose coordinates then lie 16 bytes apart: row 35 is lane 3 of
            // block 2 and starts at 32 * p + 3.
            std::int8_t* block = codes_.data() + (i / kRowsPerCodeBlock) * kRowsPerCodeBlock * p + i % kRowsPerCodeBlock;
            double error = 0.0;
            for (std::size_t k = 0; k < p; ++k) {
                float c = (yi[k] - offsets[k]) / scales[k];
                c = std::min(127.0f, std::max(-127.0f, c));
                const float code = std::nearbyint(c);
                block[k * kRowsPerCodeBlock] = static_cast<std::int8_t>(code);
                // The error is measured from the code actually stored, so it includes clipping as
                // well as rounding. With offset 2 and scale 0.0331, y = 3 gives 30.24, code 30 and
                // a decoded 2.992, an error of about 0.008.
                const double approx = static_cast<double>(offsets[k]) + static_cast<double>(scales[k]) * code;
                error += (approx - yi[k]) * (approx - yi[k]);
            }
            // Adds to the measured code error the rounding error of the float projection itself,
            // which the loop cannot see because it compares with the already rounded yi.
            const double e = std::sqrt(error) * (1.0 + 1e-9) + gamma * frobenius_up * norm + kTiny;
            // The second term allows for rounding in the exact distance: an error of gamma times
            // squared norms in a squared distance becomes root gamma times the norm in a length,
            // and rho carries it into the projection.
            slack_[i] = bound::up(e + rho_up * root_gamma * norm);
        }
    });
}

// The largest code distance at which row i could still get below its limit, before the query's
// slack is added. The limit is a half squared distance, hence sqrt(2 * limit): slack 0.1, rho 1
// and limit 2 give about 2.1, and a query slack of 0.1 makes the cut-off 2.2. A limit that is
// zero, negative or NaN gives -inf, which skips the row.
float ProjectionScreen::radius(std::size_t i, float limit) const {
    if (!(limit > 0.0f)) return -kInfinity;
    return bound::up(static_cast<double>(slack_[i]) +
                      static_cast<double>(rho_) * std::sqrt(2.0 * static_cast<double>(limit) + 2.0 * kTiny));
}

void ProjectionScreen::compute_radii(const float* limits, std::vector<float>& radii) const {
    // Rounded up to whole blocks because the kernel reads 16 radii at a time; 35 rows need 48
    // entries, and the 13 of padding are set to -inf so that they are not kept.
    radii.resize((rows_ + kRowsPerCodeBlock - 1) / kRowsPerCodeBlock * kRowsPerCodeBlock);
    std::fill(radii.begin() + static_cast<std::ptrdiff_t>(rows_), radii.end(), -kInfinity);
    parallel::for_each_index(rows_, kRowsPerChunk, [&](std::size_t i) { radii[i] = radius(i, limits[i]); });
}

// Runs the kernel over all rows against row a, whose own codes serve as the query. The visitor is
// called once per chunk, possibly from several threads at once, with offsets relative to the
// chunk's beginning. The radii must cover the padded length that compute_radii gives.
template <class Visit>
void ProjectionScreen::for_candidates(std::uint64_t a, const float* radii, isa::Level level, Visit&& visit) const {
    check_bounds(a, rows_);
    std::vector<float> query(dims_);
    const std::int8_t* query_block = codes_.data() + (a / kRowsPerCodeBlock) * kRowsPerCodeBlock * dims_ + a % kRowsPerCodeBlock;
    for (std::size_t k = 0; k < dims_; ++k) query[k] = query_block[k * kRowsPerCodeBlock];
    const float query_slack = slack_[a];
    const auto candidates = isa::choose(kCandidates, level);
    parallel::for_chunks(rows_, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        std::uint32_t found[kRowsPerChunk];
        const std::size_t blocks = (end - begin + kRowsPerCodeBlock - 1) / kRowsPerCodeBlock;
        // Multiplying begin by dims_ reaches the right block only because begin is a multiple of
        // 16.
        const std::size_t count = candidates(codes_.data() + begin * dims_, blocks, dims_, weights_.data(),
                                             query.data(), radii + begin, query_slack, found);
        visit(begin, found, count);
    });
}

// Lowers each limit to the row's exact distance from row a where that is smaller, and returns how
// many candidates the kernel kept. The radii must not be smaller than the current limits imply, or
// rows that could improve would be skipped.
std::size_t ProjectionScreen::lower_to_distances_from_row(const DistanceCalculator& calculator, std::uint64_t a,
                                                          float* limits, float* radii, isa::Level level) const {
    std::atomic<std::size_t> computed{0};
    for_candidates(a, radii, level, [&](std::size_t begin, const std::uint32_t* found, std::size_t count) {
        std::uint32_t rows[kRowsPerChunk];
        std::size_t real = 0;
        for (std::size_t r = 0; r < count; ++r) {
            const std::size_t i = begin + found[r];
            if (i < rows_) rows[real++] = static_cast<std::uint32_t>(i);  // not padding
        }
        float exact[kRowsPerChunk];
        calculator.row_distances(a, rows, real, exact, level);
        for (std::size_t t = 0; t < real; ++t) {
            const std::size_t i = rows[t];
            // Ties leave the limit alone. Each chunk writes only its own rows' entries, so no lock
            // is needed, and shrinking the radius at once lets later calls rule out more.
            if (limits[i] > exact[t]) {
                limits[i] = exact[t];
                radii[i] = radius(i, exact[t]);
            }
        }
        computed.fetch_add(count, std::memory_order_relaxed);
    });
    return computed.load();
}

// Counts what the same kernel would keep for row a without computing exact distances or changing
// limits, which gives the cost of a pass beforehand.
std::size_t ProjectionScreen::count_candidates(std::uint64_t a, const float* radii) const {
    std::atomic<std::size_t> total{0};
    for_candidates(a, radii, isa::kWidest, [&](std::size_t, const std::uint32_t*, std::size_t count) {
        // Relaxed order is enough because only the final sum is used, read after the parallel
        // loop.
        total.fetch_add(count, std::memory_order_relaxed);
    });
    return total.load();
}

}  // namespace sorvela
