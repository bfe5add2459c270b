// How fast this core multiplies 8-bit codes against floats, with AVX2: the rate of float
// multiply-adds (vfmadd, eight accumulators) against that of byte products summed in 32
// bits (vpmaddubsw, then vpmaddwd with ones, then vpaddd), both on data held in L1, one
// thread. The byte kernel has the shape of an integer screen: two query rows of four
// bytes broadcast against four vectors of eight base rows; with the sign step (signed
// base bytes, |q| times sign(b, q), which no pair sum can saturate) and without it
// (unsigned base bytes, exact only below 128).
//
//   bench_byte_rates [ROUNDS]
//
// Prints one line a round: the three rates in billions of multiply-adds a second and the
// byte kernel's rate over the float one. An integer screen pays only where that ratio is
// well above 1.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <immintrin.h>

namespace {

constexpr int kGroups = 32;        // four-byte groups per base block (128 values)
constexpr int kFloatSteps = 32;    // broadcasts per float round

// Named accumulators, not an array: GCC keeps an array of vectors that an asm statement
// touches in memory, and the multiply-adds would then wait on stores.
#define SORVELA_FMA_STEP(acc, k)                                             \
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + 8 * (k)), bv, acc);           \
    __asm__("" : "+x"(acc))  /* every step is done, in a register */

__attribute__((target("avx2,fma"), noinline)) float float_rate_kernel(const float* a, const float* b, int reps) {
    __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
    for (int r = 0; r < reps; ++r) {
        for (int i = 0; i < kFloatSteps; ++i) {
            const __m256 bv = _mm256_broadcast_ss(b + i);
            SORVELA_FMA_STEP(c0, 0);
            SORVELA_FMA_STEP(c1, 1);
            SORVELA_FMA_STEP(c2, 2);
            SORVELA_FMA_STEP(c3, 3);
            SORVELA_FMA_STEP(c4, 4);
            SORVELA_FMA_STEP(c5, 5);
            SORVELA_FMA_STEP(c6, 6);
            SORVELA_FMA_STEP(c7, 7);
        }
    }
    const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(c0, c1), _mm256_add_ps(c2, c3)),
                                   _mm256_add_ps(_mm256_add_ps(c4, c5), _mm256_add_ps(c6, c7)));
    float out[8];
    _mm256_storeu_ps(out, s);
    return out[0];
}
#undef SORVELA_FMA_STEP

template <bool kSignStep>
__attribute__((target("avx2,fma"), always_inline)) inline __m256i byte_step(__m256i acc, __m256i b, __m256i qv,
                                                                          __m256i qa, __m256i ones) {
    const __m256i pairs = kSignStep ? _mm256_maddubs_epi16(qa, _mm256_sign_epi8(b, qv)) : _mm256_maddubs_epi16(b, qv);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
    __asm__("" : "+x"(acc));
    return acc;
}

template <bool kSignStep>
__attribute__((target("avx2,fma"), noinline)) int byte_rate_kernel(const std::uint8_t* block, const std::int8_t* q,
                                                                   int reps) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, t0 = s0, t1 = s0, t2 = s0, t3 = s0;
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    for (int r = 0; r < reps; ++r) {
        for (int g = 0; g < kGroups; ++g) {
            __m256i b[4];
            for (int v = 0; v < 4; ++v) {
                b[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + g * 128 + 32 * v));
                if (kSignStep) b[v] = _mm256_xor_si256(b[v], flip);  // stored plus 128
            }
            std::int32_t four[2];
            std::memcpy(four, q + g * 4, sizeof four[0]);
            std::memcpy(four + 1, q + 4 * kGroups + g * 4, sizeof four[1]);
            const __m256i q0 = _mm256_set1_epi32(four[0]), q1 = _mm256_set1_epi32(four[1]);
            const __m256i a0 = kSignStep ? _mm256_abs_epi8(q0) : q0, a1 = kSignStep ? _mm256_abs_epi8(q1) : q1;
            s0 = byte_step<kSignStep>(s0, b[0], q0, a0, ones);
            s1 = byte_step<kSignStep>(s1, b[1], q0, a0, ones);
            s2 = byte_step<kSignStep>(s2, b[2], q0, a0, ones);
            s3 = byte_step<kSignStep>(s3, b[3], q0, a0, ones);
            t0 = byte_step<kSignStep>(t0, b[0], q1, a1, ones);
            t1 = byte_step<kSignStep>(t1, b[1], q1, a1, ones);
            t2 = byte_step<kSignStep>(t2, b[2], q1, a1, ones);
            t3 = byte_step<kSignStep>(t3, b[3], q1, a1, ones);
        }
    }
    const __m256i s = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(s0, s1), _mm256_add_epi32(s2, s3)),
                                       _mm256_add_epi32(_mm256_add_epi32(t0, t1), _mm256_add_epi32(t2, t3)));
    return _mm256_extract_epi32(s, 0);
}

template <class F>
double seconds(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        std::printf("this processor has no AVX2 and FMA\n");
        return 0;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int reps = 400000;
    std::vector<float> a(64, 1.0f), b(kFloatSteps, 0.5f);
    std::vector<std::uint8_t> block(kGroups * 128, 130);
    std::vector<std::int8_t> q(2 * 4 * kGroups, 3);
    volatile float float_sink = 0.0f;
    volatile int byte_sink = 0;
    const double float_macs = double(reps) * kFloatSteps * 64;
    const double byte_macs = double(reps) * kGroups * 2 * 4 * 32;
    for (int round = 0; round < rounds; ++round) {
        const double fs = seconds([&] { float_sink = float_rate_kernel(a.data(), b.data(), reps); });
        const double ss = seconds([&] { byte_sink = byte_rate_kernel<true>(block.data(), q.data(), reps); });
        const double us = seconds([&] { byte_sink = byte_rate_kernel<false>(block.data(), q.data(), reps); });
        const double f = float_macs / fs / 1e9, s = byte_macs / ss / 1e9, u = byte_macs / us / 1e9;
        std::printf("float %.1f, bytes with the sign step %.1f (%.2f x float), without %.1f (%.2f x float) G/s\n", f, s,
                    s / f, u, u / f);
    }
    (void)float_sink;
    (void)byte_sink;
    return 0;
}
