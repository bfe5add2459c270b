#include "pacmap/codes.hpp"

#include <algorithm>
#include <cmath>

#include "distance/isa.hpp"
#include "distance/parallel.hpp"

#if SORVELA_X86_DISPATCH
#include <immintrin.h>
#endif

namespace sorvela::pacmap {

namespace {

// sum (a_j - b_j)^2: differences in 16-bit lanes, pairs of squares summed into 32-bit
// lanes (no lane can overflow, see codes.hpp).
#if SORVELA_X86_DISPATCH
SORVELA_TARGET("x86-64-v4") inline __m512i square_terms_v4(const std::int8_t* a, const std::int8_t* b) {
    const __m512i x = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)));
    const __m512i y = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
    const __m512i diff = _mm512_sub_epi16(x, y);
    return _mm512_madd_epi16(diff, diff);
}

SORVELA_TARGET("x86-64-v4")
std::uint32_t code_distance_v4(const std::int8_t* a, const std::int8_t* b, std::size_t d) {
    __m512i acc0 = _mm512_setzero_si512(), acc1 = acc0;
    std::size_t j = 0;
    for (; j + 64 <= d; j += 64) {
        acc0 = _mm512_add_epi32(acc0, square_terms_v4(a + j, b + j));
        acc1 = _mm512_add_epi32(acc1, square_terms_v4(a + j + 32, b + j + 32));
    }
    for (; j + 32 <= d; j += 32) acc0 = _mm512_add_epi32(acc0, square_terms_v4(a + j, b + j));
    alignas(64) std::int32_t lanes[16];
    _mm512_store_si512(lanes, _mm512_add_epi32(acc0, acc1));
    std::int32_t sum = 0;
    for (const std::int32_t v : lanes) sum += v;
    for (; j < d; ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
    return static_cast<std::uint32_t>(sum);
}

SORVELA_TARGET("x86-64-v3") inline __m256i square_terms_v3(const std::int8_t* a, const std::int8_t* b) {
    const __m256i x = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    const __m256i y = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const __m256i diff = _mm256_sub_epi16(x, y);
    return _mm256_madd_epi16(diff, diff);
}

SORVELA_TARGET("x86-64-v3")
std::uint32_t code_distance_v3(const std::int8_t* a, const std::int8_t* b, std::size_t d) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0;
    std::size_t j = 0;
    for (; j + 32 <= d; j += 32) {
        acc0 = _mm256_add_epi32(acc0, square_terms_v3(a + j, b + j));
        acc1 = _mm256_add_epi32(acc1, square_terms_v3(a + j + 16, b + j + 16));
    }
    for (; j + 16 <= d; j += 16) acc0 = _mm256_add_epi32(acc0, square_terms_v3(a + j, b + j));
    alignas(32) std::int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi32(acc0, acc1));
    std::int32_t sum = 0;
    for (const std::int32_t v : lanes) sum += v;
    for (; j < d; ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
    return static_cast<std::uint32_t>(sum);
}
#endif

std::uint32_t code_distance_base(const std::int8_t* a, const std::int8_t* b, std::size_t d) {
    std::int32_t sum = 0;
    for (std::size_t j = 0; j < d; ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
    return static_cast<std::uint32_t>(sum);
}

RowCodes::Kernel chosen_kernel() {
#if SORVELA_X86_DISPATCH
    switch (isa::detected()) {
        case isa::Level::V4: return code_distance_v4;
        case isa::Level::V3: return code_distance_v3;
        case isa::Level::Base: break;
    }
#endif
    return code_distance_base;
}

}  // namespace

RowCodes::RowCodes(const float* y, std::size_t n, std::size_t d)
    : dim_(d), codes_(n * d), kernel_(chosen_kernel()) {
    const double widest = std::floor(std::sqrt(2147483647.0 / (4.0 * static_cast<double>(std::max<std::size_t>(d, 1)))));
    const float range = static_cast<float>(std::clamp(widest, 1.0, 127.0));
    float largest = 0.0f;
    for (std::size_t i = 0; i < n * d; ++i) largest = std::max(largest, std::fabs(y[i]));
    const float inverse_scale = largest > 0.0f ? range / largest : 0.0f;
    parallel::for_chunks(n, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin * d; i < end * d; ++i) {
            const float v = std::clamp(std::nearbyint(y[i] * inverse_scale), -range, range);
            codes_[i] = static_cast<std::int8_t>(v);
        }
    });
}

void RowCodes::distances(std::uint32_t q, const std::uint32_t* rows, std::size_t count, std::uint32_t* out) const {
    constexpr std::size_t kAhead = 2;  // rows fetched ahead of the one computed
    const std::size_t bytes = std::min<std::size_t>(dim_, 1024);
    for (std::size_t t = 0; t < std::min(count, kAhead); ++t) {
        for (std::size_t c = 0; c < bytes; c += 64) __builtin_prefetch(row(rows[t]) + c);
    }
    const std::int8_t* query = row(q);
    for (std::size_t t = 0; t < count; ++t) {
        if (t + kAhead < count) {
            for (std::size_t c = 0; c < bytes; c += 64) __builtin_prefetch(row(rows[t + kAhead]) + c);
        }
        out[t] = kernel_(query, row(rows[t]), dim_);
    }
}

std::vector<RowCodes::Kernel> RowCodes::kernels() {
    std::vector<Kernel> out{code_distance_base};
#if SORVELA_X86_DISPATCH
    if (isa::detected() != isa::Level::Base) out.push_back(code_distance_v3);
    if (isa::detected() == isa::Level::V4) out.push_back(code_distance_v4);
#endif
    return out;
}

}  // namespace sorvela::pacmap
