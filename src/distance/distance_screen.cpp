/*
 * Lowers an array of per-row bounds to the distances from one row, computing an exact distance
 * only where a cheap estimate cannot rule it out. The constructor turns every row into 8-bit codes
 * and keeps its scale, norms, measured coding error and code sum. A query takes approximate
 * products from those codes, widens them by an error margin into a lower limit on the distance,
 * and calls the calculator for the rows that remain. The calculator passed to a query must hold
 * the rows the screen was built from, since codes and exact rows are matched by index.
 */
#include "distance/distance_screen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
// GCC 12 reports the deliberately undefined registers inside the AVX-512 intrinsics.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "distance/isa.hpp"
#include "distance/panic.hpp"
#include "distance/parallel.hpp"

namespace sorvela {

namespace {

// Also the size of the stack arrays in the query, so a chunk may not hold more rows than this.
constexpr std::size_t kRowsPerChunk = 512;
// Products and sums of two rows stay far below the float range when both norms do.
constexpr double kLargestNorm = 1e18;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::size_t kLanes = 8;  // independent partial sums while building the codes

#if SORVELA_X86_DISPATCH
#define SORVELA_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define SORVELA_CLONES
#endif

}  // namespace

// Conversion to float can round down by about 6e-8 of the value; the factor adds 1e-6, so in the
// normal float range the result is not below v. Norms and errors must err upwards or the margin
// would be too small.
float rounded_up(double v) { return static_cast<float>(v * (1.0 + 1e-6)); }

// The standard bound n*u / (1 - n*u) on the relative error of a float dot product, against the
// product of the norms, with n = dim + 8 and u = 2^-24. It holds for any order of summation, so
// each kernel may add in its own. For dim = 1016, n*u is 2^-14, about 6.1e-5.
float product_rounding_bound(std::size_t dim) {
    const double unit = std::ldexp(1.0, -24);
    const double spread = static_cast<double>(dim + 8) * unit;
    return rounded_up(spread / (1.0 - spread));
}

namespace {

// Eight elements in each type, so __builtin_convertvector maps lane to lane; the compiler splits a
// vector where registers are narrower.
typedef float Floats8 __attribute__((vector_size(32)));
typedef double Doubles8 __attribute__((vector_size(64)));
typedef std::int32_t Ints8 __attribute__((vector_size(32)));

}  // namespace

// 8-bit codes of one row, with the norms the bound needs. The sums run in fixed lanes
// (vectorised on every instruction set); any rounding of the codes will do, because the
// error norm is measured, not assumed.
SORVELA_CLONES
RowCode encode_row(const float* x, std::size_t dim, std::int8_t* q) {
    // Pads the tail with zeros, which change neither the maximum nor the sums.
    auto load = [&](std::size_t j) {
        Floats8 v = {};
        if (j + kLanes <= dim) {
            // memcpy because a row need not be aligned to 32 bytes.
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
        // A finite element adds a zero, an infinite or NaN one adds NaN, which then survives every
        // later addition. The comparisons above would let a NaN pass unnoticed.
        probe += v * 0.0f;
        // Widened before squaring, since the square of a float such as 1e20 overflows in 32 bits.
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
    // NaN != 0 is true, so a non-finite row leaves here as well. The codes in q are then left as
    // the caller set them.
    if (row_probe != 0.0f || out.norm > kLargestNorm) return out;

    // The largest magnitude maps to 127, so -128 is not used. With a largest value of 2.54 the
    // scale is 0.02, and 0.513 becomes 25.65, code 26, read back as 0.52. An all-zero row gets
    // scale and inverse 0, hence zero codes and no error.
    const float scale = row_largest / 127.0f;
    const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
    Doubles8 errors = {};
    Doubles8 code_squares = {};
    for (std::size_t j = 0; j < dim; j += kLanes) {
        const Floats8 v = load(j);
        Floats8 scaled = v * inverse;
        // Rounding in the inverse can push the largest element slightly past 127. Adding to an
        // empty vector spreads the constant over the lanes.
        scaled = scaled > 127.0f ? Floats8{} + 127.0f : scaled;
        scaled = scaled < -127.0f ? Floats8{} - 127.0f : scaled;
        // The conversion truncates towards zero, so half is added with the sign of the value:
        // 25.65 gives 26 and -25.65 gives -26.
        const Ints8 code = __builtin_convertvector(scaled + (scaled >= 0.0f ? Floats8{} + 0.5f : Floats8{} - 0.5f),
                                                   Ints8);
        if (j + kLanes <= dim) {
            for (std::size_t k = 0; k < kLanes; ++k) q[j + k] = static_cast<std::int8_t>(code[k]);
        } else {
            for (std::size_t k = 0; j + k < dim; ++k) q[j + k] = static_cast<std::int8_t>(code[k]);
        }
        // A code has at most 7 significant bits and the scale 24, which together fit the 53 of a
        // double.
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

namespace {

// sum_j codes[j] * x[j] in float; only its error bound matters, not its bits, so each
// instruction set sums in its own order.
#if SORVELA_X86_DISPATCH
SORVELA_TARGET("x86-64-v4") inline __m512 code_term_v4(const std::int8_t* codes, const float* x) {
    // Sixteen codes widen to 32-bit integers and then to floats without rounding, so the product
    // is the first inexact step.
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
    return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(c)), _mm512_loadu_ps(x));
}

SORVELA_TARGET("x86-64-v4") inline float code_dot_v4(const std::int8_t* codes, const float* x, std::size_t n) {
    // Four independent sums keep the adds from waiting on each other.
    __m512 acc0 = _mm512_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    std::size_t j = 0;
    for (; j + 64 <= n; j += 64) {
        acc0 = _mm512_add_ps(acc0, code_term_v4(codes + j, x + j));
        acc1 = _mm512_add_ps(acc1, code_term_v4(codes + j + 16, x + j + 16));
        acc2 = _mm512_add_ps(acc2, code_term_v4(codes + j + 32, x + j + 32));
        acc3 = _mm512_add_ps(acc3, code_term_v4(codes + j + 48, x + j + 48));
    }
    // Whole vectors left over go into the first sum. For n = 100 the main loop takes 64 elements,
    // this one 32 and the scalar loop the last 4.
    for (; j + 16 <= n; j += 16) acc0 = _mm512_add_ps(acc0, code_term_v4(codes + j, x + j));
    float lanes[16];
    _mm512_storeu_ps(lanes, _mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
    float sum = 0.0f;
    for (float v : lanes) sum += v;
    for (; j < n; ++j) sum += static_cast<float>(codes[j]) * x[j];
    return sum;
}

SORVELA_TARGET("x86-64-v3") inline __m256 code_term_v3(const std::int8_t* codes, const float* x) {
    // Loads just the eight codes needed; a 16-byte load could run past the end of the last row.
    const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c)), _mm256_loadu_ps(x));
}

SORVELA_TARGET("x86-64-v3") inline float code_dot_v3(const std::int8_t* codes, const float* x, std::size_t n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    std::size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        acc0 = _mm256_add_ps(acc0, code_term_v3(codes + j, x + j));
        acc1 = _mm256_add_ps(acc1, code_term_v3(codes + j + 8, x + j + 8));
        acc2 = _mm256_add_ps(acc2, code_term_v3(codes + j + 16, x + j + 16));
        acc3 = _mm256_add_ps(acc3, code_term_v3(codes + j + 24, x + j + 24));
    }
    for (; j + 8 <= n; j += 8) acc0 = _mm256_add_ps(acc0, code_term_v3(codes + j, x + j));
    float lanes[8];
    _mm256_storeu_ps(lanes, _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
    float sum = 0.0f;
    for (float v : lanes) sum += v;
    for (; j < n; ++j) sum += static_cast<float>(codes[j]) * x[j];
    return sum;
}
#endif

inline float code_dot_base(const std::int8_t* codes, const float* x, std::size_t n) {
    float lanes[4] = {};
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        for (std::size_t k = 0; k < 4; ++k) lanes[k] += static_cast<float>(codes[j + k]) * x[j + k];
    }
    float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; j < n; ++j) sum += static_cast<float>(codes[j]) * x[j];
    return sum;
}

// out[r] = sum_j (codes[r][j] * (query[j] - 128)) exactly, from unsigned query bytes
// (query[j] = query code + 128, zero beyond dim) and the rows' code sums, with the 8-bit
// multiply-accumulate of AVX-512 VNNI.
#if SORVELA_X86_DISPATCH
__attribute__((target("arch=x86-64-v4,avx512vnni")))
void integer_dots_vnni(const std::int8_t* codes, std::size_t rows, std::size_t dim, const std::uint8_t* query,
                       const std::int32_t* code_sums, std::int32_t* out) {
    // For dim = 100, full is 64 and the tail mask keeps the low 36 bits. The zero case is separate
    // because shifting a 64-bit value by 64 is undefined.
    const std::size_t full = dim - dim % 64;
    const __mmask64 tail = dim % 64 == 0 ? 0 : (~__mmask64{0} >> (64 - dim % 64));
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int8_t* row = codes + r * dim;
        __m512i acc0 = _mm512_setzero_si512(), acc1 = acc0;
        std::size_t j = 0;
        for (; j + 128 <= full; j += 128) {
            // The first operand is taken as unsigned and the second as signed, so query and row
            // cannot be swapped. A dimension adds at most 255 * 127 = 32385 in magnitude, so the
            // 32-bit total holds up to 66311 dimensions.
            acc0 = _mm512_dpbusd_epi32(acc0, _mm512_loadu_si512(query + j), _mm512_loadu_si512(row + j));
            acc1 = _mm512_dpbusd_epi32(acc1, _mm512_loadu_si512(query + j + 64), _mm512_loadu_si512(row + j + 64));
        }
        for (; j < full; j += 64) {
            acc0 = _mm512_dpbusd_epi32(acc0, _mm512_loadu_si512(query + j), _mm512_loadu_si512(row + j));
        }
        if (tail != 0) {
            // The query buffer is padded to whole 64-byte blocks and can be loaded in full. The
            // row must be masked, because the bytes after it belong to the next row or lie past
            // the codes.
            acc1 = _mm512_dpbusd_epi32(acc1, _mm512_loadu_si512(query + j), _mm512_maskz_loadu_epi8(tail, row + j));
        }
        alignas(64) std::int32_t lanes[16];
        _mm512_store_si512(lanes, _mm512_add_epi32(acc0, acc1));
        std::int32_t sum = 0;
        for (std::int32_t v : lanes) sum += v;
        // Removes the shift of the query. Codes 2, -3 against query codes 5, -1 (bytes 133, 127)
        // sum to 266 - 381 = -115; the code sum is -1, so -115 + 128 = 13 = 2*5 + 3*1.
        out[r] = sum - 128 * code_sums[r];
    }
}

bool has_integer_dots() {
    // The v4 level does not include VNNI, so it is tested separately; the answer is computed once.
    static const bool available = isa::detected() == isa::Level::V4 && __builtin_cpu_supports("avx512vnni");
    return available;
}
#else
bool has_integer_dots() { return false; }
// Not reached, since the query asks has_integer_dots first; it lets the call compile on other
// targets.
void integer_dots_vnni(const std::int8_t*, std::size_t, std::size_t, const std::uint8_t*, const std::int32_t*,
                       std::int32_t*) {}
#endif

// out[r] = code_dot(row r of codes, x) for `rows` consecutive rows of `dim` codes.
#if SORVELA_X86_DISPATCH
SORVELA_TARGET("x86-64-v4")
void code_dots_v4(const std::int8_t* codes, std::size_t rows, std::size_t dim, const float* x, float* out) {
    for (std::size_t r = 0; r < rows; ++r) out[r] = code_dot_v4(codes + r * dim, x, dim);
}
SORVELA_TARGET("x86-64-v3")
void code_dots_v3(const std::int8_t* codes, std::size_t rows, std::size_t dim, const float* x, float* out) {
    for (std::size_t r = 0; r < rows; ++r) out[r] = code_dot_v3(codes + r * dim, x, dim);
}
#endif
void code_dots_base(const std::int8_t* codes, std::size_t rows, std::size_t dim, const float* x, float* out) {
    for (std::size_t r = 0; r < rows; ++r) out[r] = code_dot_base(codes + r * dim, x, dim);
}

using CodeDots = void (*)(const std::int8_t*, std::size_t, std::size_t, const float*, float*);

CodeDots code_dots() {
#if SORVELA_X86_DISPATCH
    switch (isa::detected()) {
        case isa::Level::V4: return code_dots_v4;
        case isa::Level::V3: return code_dots_v3;
        case isa::Level::Base: break;
    }
#endif
    return code_dots_base;
}

}  // namespace

// rows_ and dim_ size the arrays, so they must be declared before them in the class.
DistanceScreen::DistanceScreen(const DistanceCalculator& calculator)
    : rows_(calculator.size()),
      dim_(calculator.dim()),
      codes_(rows_ * dim_),
      scales_(rows_),
      error_norms_(rows_),
      code_norms_(rows_),
      code_sums_(rows_),
      norms_(rows_) {
    parallel::for_chunks(rows_, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            std::int8_t* q = codes_.data() + i * dim_;
            const RowCode code = encode_row(calculator.embeddings().row(i), dim_, q);
            if (!code.screened) {  // always computed exactly
                // The infinite values make the margin infinite or, against a zero norm, NaN;
                // either way the lower limit clamps to 0.
                error_norms_[i] = kInfinity;
                norms_[i] = kInfinity;
                continue;
            }
            scales_[i] = code.scale;
            norms_[i] = rounded_up(code.norm);
            error_norms_[i] = rounded_up(code.error_norm);
            code_norms_[i] = rounded_up(code.code_norm);
            std::int32_t sum = 0;
            for (std::size_t j = 0; j < dim_; ++j) sum += q[j];
            code_sums_[i] = sum;
        }
    });
}

// On return bound[i] is the smaller of its old value and d(row i, row a). bound must hold one
// float per row, and each chunk writes only its own part, so concurrent calls need separate
// arrays.
void DistanceScreen::lower_to_distances_from_row(const DistanceCalculator& calculator, std::uint64_t a,
                                                 float* bound, bool integer_products) const {
    check_bounds(a, rows_);
    const float gamma = product_rounding_bound(dim_);
    const float* xa = calculator.embeddings().row(a);
    const float norm_a = norms_[a];
    const float ha = calculator.half_squared_norms()[a];
    const float* half_norms = calculator.half_squared_norms().data();

    // With integer products the query row is coded as well: its own code, shifted into
    // unsigned bytes, and its own error norm (infinite when the row is never screened).
    const bool integer = integer_products && has_integer_dots();
    std::vector<std::uint8_t> query;
    float query_scale = 0.0f;
    float query_error = kInfinity;
    if (integer) {
        // Rounded up to a multiple of 64, 100 becoming 128, for the full-width loads in
        // integer_dots_vnni.
        query.assign((dim_ + 63) / 64 * 64, 0);
        std::vector<std::int8_t> code(dim_);
        const RowCode coded = encode_row(xa, dim_, code.data());
        // Codes -127 to 127 become bytes 1 to 255.
        for (std::size_t j = 0; j < dim_; ++j) query[j] = static_cast<std::uint8_t>(code[j] + 128);
        if (coded.screened) {
            query_scale = coded.scale;
            query_error = rounded_up(coded.error_norm);
        }
    }
    const CodeDots dots = code_dots();

    // The bound is evaluated in floats; the slack term covers every rounding in it (a
    // few units in the last place against 2^-20 of the magnitudes). Rows or a query row
    // that are never screened carry an infinite norm, which makes `lower` +0.0 or NaN
    // (clamped to +0.0): such a row is skipped only when its bound is 0 already, which
    // no distance can lower.
    constexpr float kSlack = 0x1p-20f;
    constexpr float kTiny = 1e-30f;
    parallel::for_chunks(rows_, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        float approx[kRowsPerChunk];
        float margin[kRowsPerChunk];
        const std::size_t n = end - begin;
        if (integer) {
            std::int32_t products[kRowsPerChunk];
            integer_dots_vnni(codes_.data() + begin * dim_, n, dim_, query.data(), code_sums_.data() + begin,
                              products);
            for (std::size_t r = 0; r < n; ++r) {
                const std::size_t i = begin + r;
                approx[r] = (scales_[i] * query_scale) * static_cast<float>(products[r]);
                // With c for a coded row, x_i.x_a - c_i.c_a = (x_i - c_i).x_a + c_i.(x_a - c_a).
                // The first two terms limit those parts by the products of their norms; the third
                // covers the rounding of the calculator's own float product.
                margin[r] = error_norms_[i] * norm_a + code_norms_[i] * query_error + gamma * norms_[i] * norm_a;
            }
        } else {
            dots(codes_.data() + begin * dim_, n, dim_, xa, approx);
            for (std::size_t r = 0; r < n; ++r) {
                const std::size_t i = begin + r;
                approx[r] = scales_[i] * approx[r];
                // Only row i is coded here, so there is no query error. Gamma counts twice: for
                // the float sum over the codes and for the calculator's product.
                margin[r] = error_norms_[i] * norm_a + gamma * (code_norms_[i] + norms_[i]) * norm_a;
            }
        }
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t i = begin + r;
            // kTiny is an absolute allowance for values so small that relative bounds no longer
            // hold, as on underflow.
            const float m = margin[r] + (std::fabs(approx[r]) + margin[r]) * kSlack + kTiny;
            // approx + m is an upper limit on the product, so this is a lower limit on the
            // distance. With half norms 0.5, approx 0.2 and m 0.01 it is 0.79: a bound of 0.7 is
            // skipped, while one of 0.9 leads to the exact distance, near 0.8.
            const float lower = clamp_distance((half_norms[i] - (approx[r] + m)) + ha);
            // Equality may skip too, as a distance no smaller than the bound cannot lower it.
            if (lower >= bound[i]) continue;
            // The stored value comes from the calculator, so the choice of code kernel affects how
            // many rows are computed, not the result.
            const float d = calculator.row_distance(i, a);
            if (bound[i] > d) bound[i] = d;
        }
    });
}

}  // namespace sorvela
