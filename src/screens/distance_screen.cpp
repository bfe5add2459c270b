#include "screens/distance_screen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "simd/isa.hpp"
#include "runtime/panic.hpp"
#include "runtime/parallel.hpp"

namespace sorvela {

namespace {

constexpr std::size_t kRowsPerChunk = 512;
// Products and sums of two rows stay far below the float range when both norms do.
constexpr double kLargestNorm = 1e18;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::size_t kLanes = 8;  // independent partial sums while building the codes
// Widths over which a sum of products of two codes (each within +-127) fits 32 bits:
// 65,536 x 127 x 127 < 2^31. Longer rows are summed in such segments, in 64 bits.
constexpr std::size_t kSegment = 65536;
using isa::Level;

// 8-bit codes of one row, with the norms the bound needs. The sums run in fixed lanes
// (vectorised on every instruction set, the same bits on each); any rounding of the codes
// will do, because the error norm is measured, not assumed.
typedef float Floats8 __attribute__((vector_size(32)));
typedef double Doubles8 __attribute__((vector_size(64)));
typedef std::int32_t Ints8 __attribute__((vector_size(32)));

struct EncodeRow {
template <Level>
[[gnu::always_inline]] static RowCode run(const float* x, std::size_t dim, std::int8_t* q) {
    // Pads the tail with zeros, which change neither the maximum nor the sums.
    auto load = [&](std::size_t j) {
        Floats8 v = {};
        if (j + kLanes <= dim) {
            std::memcpy(&v, x + j, sizeof v);
        } else {
            for (std::size_t k = 0; j + k < dim; ++k) v[k] = x[j + k];
        }
        return v;
    };
    Floats8 largest = {};
    Floats8 probe = {};  // NaN when some element is NaN or infinite
    Doubles8 squares = {};
    for (std::size_t j = 0; j < dim; j += kLanes) {
        const Floats8 v = load(j);
        const Floats8 magnitude = v < 0.0f ? -v : v;
        largest = magnitude > largest ? magnitude : largest;
        probe += v * 0.0f;
        const Doubles8 wide = __builtin_convertvector(v, Doubles8);
        squares += wide * wide;
    }
    float row_largest = 0.0f;
    float row_probe = 0.0f;
    double row_squares = 0.0;
    for (std::size_t k = 0; k < kLanes; ++k) {
        row_largest = largest[k] > row_largest ? largest[k] : row_largest;
        row_probe += probe[k];
        row_squares += squares[k];
    }
    RowCode out{false, 0.0f, std::sqrt(row_squares), 0.0, 0.0};
    if (row_probe != 0.0f || out.norm > kLargestNorm) return out;

    const float scale = row_largest / 127.0f;
    const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
    Doubles8 errors = {};
    Doubles8 code_squares = {};
    for (std::size_t j = 0; j < dim; j += kLanes) {
        const Floats8 v = load(j);
        Floats8 scaled = v * inverse;
        scaled = scaled > 127.0f ? Floats8{} + 127.0f : scaled;
        scaled = scaled < -127.0f ? Floats8{} - 127.0f : scaled;
        const Ints8 code = __builtin_convertvector(scaled + (scaled >= 0.0f ? Floats8{} + 0.5f : Floats8{} - 0.5f),
                                                   Ints8);
        if (j + kLanes <= dim) {
            for (std::size_t k = 0; k < kLanes; ++k) q[j + k] = static_cast<std::int8_t>(code[k]);
        } else {
            for (std::size_t k = 0; j + k < dim; ++k) q[j + k] = static_cast<std::int8_t>(code[k]);
        }
        const Doubles8 approx = __builtin_convertvector(code, Doubles8) * static_cast<double>(scale);  // exact
        const Doubles8 difference = __builtin_convertvector(v, Doubles8) - approx;
        errors += difference * difference;
        code_squares += approx * approx;
    }
    double row_errors = 0.0;
    double row_code_squares = 0.0;
    for (std::size_t k = 0; k < kLanes; ++k) {
        row_errors += errors[k];
        row_code_squares += code_squares[k];
    }
    out.screened = true;
    out.scale = scale;
    out.error_norm = std::sqrt(row_errors);
    out.code_norm = std::sqrt(row_code_squares);
    return out;
}

};

// out[r] = sum_j codes[r][j] * query[j] for `rows` consecutive rows of `dim` codes, exact
// at every width: 32-bit sums over segments (two 16-bit products at a time, which the
// compiler vectorises, with the integer dot-product instructions where present), added
// in 64 bits.
struct IntegerDots {
    template <Level>
    [[gnu::always_inline]] static void run(const std::int8_t* codes, std::size_t rows, std::size_t dim,
                                           const std::int16_t* query, std::int64_t* out) {
        for (std::size_t r = 0; r < rows; ++r) {
            const std::int8_t* row = codes + r * dim;
            std::int64_t total = 0;
            for (std::size_t begin = 0; begin < dim; begin += kSegment) {
                const std::size_t end = std::min(dim, begin + kSegment);
                std::int32_t sum = 0;
                for (std::size_t j = begin; j < end; ++j) {
                    sum += static_cast<std::int32_t>(query[j]) * static_cast<std::int32_t>(row[j]);
                }
                total += sum;
            }
            out[r] = total;
        }
    }
};

constexpr auto kEncodeRow = isa::versions<EncodeRow, RowCode(const float*, std::size_t, std::int8_t*), Level::V4,
                                          Level::V3, Level::Base>();
constexpr auto kIntegerDots =
    isa::versions<IntegerDots, void(const std::int8_t*, std::size_t, std::size_t, const std::int16_t*, std::int64_t*),
                  Level::V4Vnni, Level::V4, Level::V3, Level::Base>();

}  // namespace

float rounded_up(double v) { return static_cast<float>(v * (1.0 + 1e-6)); }

float product_rounding_bound(std::size_t dim) {
    const double unit = std::ldexp(1.0, -24);
    const double spread = static_cast<double>(dim + 8) * unit;
    return rounded_up(spread / (1.0 - spread));
}

RowCode encode_row(const float* x, std::size_t dim, std::int8_t* codes) {
    return ScreenKernels::widest().encode_row(x, dim, codes);
}

ScreenKernels ScreenKernels::widest() {
    static const ScreenKernels chosen{isa::widest(kEncodeRow), isa::widest(kIntegerDots)};
    return chosen;
}

std::vector<ScreenKernels::EncodeRow> ScreenKernels::encode_row_versions() { return isa::runnable(kEncodeRow); }

std::vector<ScreenKernels::IntegerDots> ScreenKernels::integer_dots_versions() {
    return isa::runnable(kIntegerDots);
}

DistanceScreen::DistanceScreen(const DistanceCalculator& calculator, const ScreenKernels& kernels)
    : kernels_(kernels),
      rows_(calculator.size()),
      dim_(calculator.dim()),
      codes_(rows_ * dim_),
      scales_(rows_),
      error_norms_(rows_),
      code_norms_(rows_),
      norms_(rows_) {
    parallel::for_chunks(rows_, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            std::int8_t* q = codes_.data() + i * dim_;
            const RowCode code = kernels_.encode_row(calculator.embeddings().row(i), dim_, q);
            if (!code.screened) {  // always computed exactly
                error_norms_[i] = kInfinity;
                norms_[i] = kInfinity;
                continue;
            }
            scales_[i] = code.scale;
            norms_[i] = rounded_up(code.norm);
            error_norms_[i] = rounded_up(code.error_norm);
            code_norms_[i] = rounded_up(code.code_norm);
        }
    });
}

void DistanceScreen::lower_to_distances_from_row(const DistanceCalculator& calculator, std::uint64_t a,
                                                 float* bound) const {
    check_bounds(a, rows_);
    const float gamma = product_rounding_bound(dim_);
    const float* xa = calculator.embeddings().row(a);
    const float norm_a = norms_[a];
    const float ha = calculator.half_squared_norms()[a];
    const float* half_norms = calculator.half_squared_norms().data();

    // The query row is coded as well: its own code, widened to 16 bits, and its own error
    // norm (infinite when the row is never screened).
    std::vector<std::int16_t> query(dim_);
    float query_scale = 0.0f;
    float query_error = kInfinity;
    {
        std::vector<std::int8_t> code(dim_);
        const RowCode coded = kernels_.encode_row(xa, dim_, code.data());
        std::copy(code.begin(), code.end(), query.begin());
        if (coded.screened) {
            query_scale = coded.scale;
            query_error = rounded_up(coded.error_norm);
        }
    }

    // The bound is evaluated in floats; the slack term covers every rounding in it (a
    // few units in the last place against 2^-20 of the magnitudes). Rows or a query row
    // that are never screened carry an infinite norm, which makes `lower` +0.0 or NaN
    // (clamped to +0.0): such a row is skipped only when its bound is 0 already, which
    // no distance can lower.
    constexpr float kSlack = 0x1p-20f;
    constexpr float kTiny = 1e-30f;
    parallel::for_chunks(rows_, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        std::int64_t products[kRowsPerChunk];
        const std::size_t n = end - begin;
        kernels_.integer_dots(codes_.data() + begin * dim_, n, dim_, query.data(), products);
        std::uint32_t undecided[kRowsPerChunk];
        std::size_t count = 0;
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t i = begin + r;
            const float approx = (scales_[i] * query_scale) * static_cast<float>(products[r]);
            const float margin =
                error_norms_[i] * norm_a + code_norms_[i] * query_error + gamma * norms_[i] * norm_a;
            const float m = margin + (std::fabs(approx) + margin) * kSlack + kTiny;
            const float lower = clamp_distance((half_norms[i] - (approx + m)) + ha);
            if (lower < bound[i]) undecided[count++] = static_cast<std::uint32_t>(i);
        }
        float exact[kRowsPerChunk];
        calculator.row_distances(a, undecided, count, exact);
        for (std::size_t t = 0; t < count; ++t) {
            if (bound[undecided[t]] > exact[t]) bound[undecided[t]] = exact[t];
        }
    });
}

}  // namespace sorvela
