/*
 * Keeps an 8-bit approximation of the embedding rows together with bounds on its error, and uses
 * it to skip exact distance computations that could not lower a running minimum. The constructor
 * fills the codes, scales and norms row by row; lower_to_distances_from_row then turns them into a
 * lower bound on each row's distance to row a and asks the calculator for the exact distance only
 * when that bound is below the current entry. Stored norms are rounded up and the margin is
 * widened, so a coarse code costs time, not correctness.
 */
#include "distance_screen.hpp"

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

#include "isa.hpp"
#include "panic.hpp"
#include "parallel.hpp"

namespace sorvela {

namespace {

constexpr std::size_t kRowsPerChunk = 512;
// Products and sums of two rows stay far below the float range when both norms do.
constexpr double kLargestNorm = 1e18;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A float not below the double v (covering the double rounding of the sums too).
float rounded_up(double v) { return static_cast<float>(v * (1.0 + 1e-6)); }

// Squares are summed in double because the square of a large finite float would overflow float.
double norm(const double* squares, std::size_t n) {
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum += squares[j];
    return std::sqrt(sum);
}

// sum_j codes[j] * x[j] in float; only its error bound matters, not its bits, so each
// instruction set sums in its own order.
#if SORVELA_X86_DISPATCH
SORVELA_TARGET("x86-64-v4") inline __m512 code_term_v4(const std::int8_t* codes, const float* x) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
    return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(c)), _mm512_loadu_ps(x));
}

// n need not be a multiple of 16: for n = 100, one 64-wide step, two 16-wide steps and four scalar
// products cover the row.
SORVELA_TARGET("x86-64-v4")
float code_dot_v4(const std::int8_t* codes, const float* x, std::size_t n) {
    // Four independent sums keep the adds from waiting on each other.
    __m512 acc0 = _mm512_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    std::size_t j = 0;
    for (; j + 64 <= n; j += 64) {
        acc0 = _mm512_add_ps(acc0, code_term_v4(codes + j, x + j));
        acc1 = _mm512_add_ps(acc1, code_term_v4(codes + j + 16, x + j + 16));
        acc2 = _mm512_add_ps(acc2, code_term_v4(codes + j + 32, x + j + 32));
        acc3 = _mm512_add_ps(acc3, code_term_v4(codes + j + 48, x + j + 48));
    }
    for (; j + 16 <= n; j += 16) acc0 = _mm512_add_ps(acc0, code_term_v4(codes + j, x + j));
    float lanes[16];
    _mm512_storeu_ps(lanes, _mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
    float sum = 0.0f;
    for (float v : lanes) sum += v;
    for (; j < n; ++j) sum += static_cast<float>(codes[j]) * x[j];
    return sum;
}

SORVELA_TARGET("x86-64-v3") inline __m256 code_term_v3(const std::int8_t* codes, const float* x) {
    // Loads exactly 8 bytes, so the last vector step does not read past the end of the codes.
    const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c)), _mm256_loadu_ps(x));
}

SORVELA_TARGET("x86-64-v3")
float code_dot_v3(const std::int8_t* codes, const float* x, std::size_t n) {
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

// A product passes through at most about n roundings here, as in the vector versions, so the one
// gamma in lower_to_distances_from_row serves whichever is chosen.
float code_dot_base(const std::int8_t* codes, const float* x, std::size_t n) {
    float lanes[4] = {};
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        for (std::size_t k = 0; k < 4; ++k) lanes[k] += static_cast<float>(codes[j + k]) * x[j + k];
    }
    float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; j < n; ++j) sum += static_cast<float>(codes[j]) * x[j];
    return sum;
}

using CodeDot = float (*)(const std::int8_t*, const float*, std::size_t);

CodeDot code_dot() {
#if SORVELA_X86_DISPATCH
    switch (isa::detected()) {
        case isa::Level::V4: return code_dot_v4;
        case isa::Level::V3: return code_dot_v3;
        case isa::Level::Base: break;
    }
#endif
    return code_dot_base;
}

}  // namespace

DistanceScreen::DistanceScreen(const DistanceCalculator& calculator)
    : rows_(calculator.size()),
      dim_(calculator.dim()),
      codes_(rows_ * dim_),
      scales_(rows_),
      error_norms_(rows_),
      norm_sums_(rows_),
      norms_(rows_) {
    // Chunks write only the entries of their own rows, so they need no locking; squares is scratch
    // space reused for the three norms of a row.
    parallel::for_chunks(rows_, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        std::vector<double> squares(dim_);
        for (std::size_t i = begin; i < end; ++i) {
            const float* x = calculator.embeddings().row(i);
            std::int8_t* q = codes_.data() + i * dim_;
            double largest = 0.0;
            bool finite = true;
            for (std::size_t j = 0; j < dim_; ++j) {
                // std::max keeps its first argument when the second is NaN, so largest alone would
                // not reveal a NaN.
                finite = finite && std::isfinite(x[j]);
                largest = std::max(largest, std::fabs(static_cast<double>(x[j])));
            }
            for (std::size_t j = 0; j < dim_; ++j) squares[j] = static_cast<double>(x[j]) * x[j];
            const double row_norm = norm(squares.data(), dim_);
            if (!finite || row_norm > kLargestNorm) {  // always computed exactly
                error_norms_[i] = kInfinity;
                norms_[i] = kInfinity;
                continue;
            }
            norms_[i] = rounded_up(row_norm);
            // Maps the largest magnitude to code 127: with largest = 2.54 the scale is 0.02, and a
            // value of 1.0 gets code 50. An all-zero row has scale 0 and zero codes.
            const float scale = static_cast<float>(largest / 127.0);
            scales_[i] = scale;
            for (std::size_t j = 0; j < dim_; ++j) {
                const double c = scale > 0.0f ? std::nearbyint(x[j] / static_cast<double>(scale)) : 0.0;
                // For tiny values the rounded scale can be too small and push the quotient beyond
                // 127; saturating is harmless because the error is measured afterwards from the
                // stored code.
                q[j] = static_cast<std::int8_t>(std::clamp(c, -127.0, 127.0));
            }
            for (std::size_t j = 0; j < dim_; ++j) {
                const double approx = static_cast<double>(scale) * q[j];  // exact in double
                squares[j] = (x[j] - approx) * (x[j] - approx);
            }
            error_norms_[i] = rounded_up(norm(squares.data(), dim_));
            for (std::size_t j = 0; j < dim_; ++j) {
                const double approx = static_cast<double>(scale) * q[j];
                squares[j] = approx * approx;
            }
            // Norm of the coded row plus norm of the real row: the first scales the rounding error
            // of the code dot product, the second that of a dot product over the original floats.
            norm_sums_[i] = rounded_up(norm(squares.data(), dim_) + row_norm);
        }
    });
}

// The calculator must hold the same rows the screen was built from, and bound must have one entry
// per row. Entries are lowered in place and never raised.
void DistanceScreen::lower_to_distances_from_row(const DistanceCalculator& calculator, std::uint64_t a,
                                                 float* bound) const {
    check_bounds(a, rows_);
    const double unit = std::ldexp(1.0, -24);
    // Standard float summation bound n u / (1 - n u), with u = 2^-24 and a few spare operations;
    // for dim_ = 768 it is 776 * 2^-24, about 4.6e-5.
    const double spread = static_cast<double>(dim_ + 8) * unit;
    const float gamma = rounded_up(spread / (1.0 - spread));
    const float* xa = calculator.embeddings().row(a);
    const float norm_a = norms_[a];
    const float ha = calculator.half_squared_norms()[a];
    const float* half_norms = calculator.half_squared_norms().data();
    const CodeDot dot = code_dot();
    // The bound is evaluated in floats; the slack term covers every rounding in it (a
    // few units in the last place against 2^-20 of the magnitudes). Rows or a query row
    // that are never screened carry an infinite norm, which makes `lower` +0.0 or NaN
    // (clamped to +0.0): such a row is skipped only when its bound is 0 already, which
    // no distance can lower.
    constexpr float kSlack = 0x1p-20f;
    constexpr float kTiny = 1e-30f;
    parallel::for_chunks(rows_, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const float approx = scales_[i] * dot(codes_.data() + i * dim_, xa, dim_);
            // By Cauchy-Schwarz the coding error shifts the dot product by at most error_norms_[i]
            // * norm_a; the gamma term adds the float rounding.
            float margin = error_norms_[i] * norm_a + gamma * norm_sums_[i] * norm_a;
            margin = margin + (std::fabs(approx) + margin) * kSlack + kTiny;
            // Subtracting the largest possible dot product gives the smallest possible distance.
            // With both half norms 0.5, approx 0.3 and margin 0.02, lower is 0.68: a bound of 0.6
            // is skipped, one of 0.7 needs the exact distance.
            const float lower = clamp_distance((half_norms[i] - (approx + margin)) + ha);
            if (lower >= bound[i]) continue;
            const float d = calculator.row_distance(i, a);
            if (bound[i] > d) bound[i] = d;
        }
    });
}

}  // namespace sorvela
