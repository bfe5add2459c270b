#pragma once
// Lane helpers for the kernels written once per instruction-set level (isa.hpp): fused
// multiply-adds, broadcasts and loads over the vector types of isa::Lanes.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif


#include "simd/isa.hpp"

namespace sorvela {

// Lanes of fused multiply-adds, and *p in every lane. GCC gets one overload per
// instruction set; the portable one calls the C library's fmaf, correctly rounded like
// the instructions. clang fuses lanes of any width with one builtin, written once so that
// it inlines into each level's code: clang refuses to pass wide vectors by value between
// functions compiled for different levels.
#if defined(__clang__)
template <class F>
[[gnu::always_inline]] inline F fma_lanes(F a, F b, F c) {
    return __builtin_elementwise_fma(a, b, c);
}
template <class F>
[[gnu::always_inline]] inline F splat(const float* p, F) {
    return F{} + *p;
}
#else
#if SORVELA_X86_DISPATCH
SORVELA_TARGET_V4 inline isa::Lanes<16>::F fma_lanes(isa::Lanes<16>::F a, isa::Lanes<16>::F b, isa::Lanes<16>::F c) {
    return reinterpret_cast<isa::Lanes<16>::F>(_mm512_fmadd_ps(reinterpret_cast<__m512>(a), reinterpret_cast<__m512>(b),
                                                          reinterpret_cast<__m512>(c)));
}
SORVELA_TARGET_V3 inline isa::Lanes<8>::F fma_lanes(isa::Lanes<8>::F a, isa::Lanes<8>::F b, isa::Lanes<8>::F c) {
    return reinterpret_cast<isa::Lanes<8>::F>(_mm256_fmadd_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b),
                                                         reinterpret_cast<__m256>(c)));
}
// Loaded straight into the register.
SORVELA_TARGET_V4 inline isa::Lanes<16>::F splat(const float* p, isa::Lanes<16>::F) {
    return reinterpret_cast<isa::Lanes<16>::F>(_mm512_set1_ps(*p));
}
SORVELA_TARGET_V3 inline isa::Lanes<8>::F splat(const float* p, isa::Lanes<8>::F) {
    return reinterpret_cast<isa::Lanes<8>::F>(_mm256_broadcast_ss(p));
}
#endif
inline isa::Lanes<4>::F splat(const float* p, isa::Lanes<4>::F) { return isa::Lanes<4>::F{} + *p; }
inline isa::Lanes<4>::F fma_lanes(isa::Lanes<4>::F a, isa::Lanes<4>::F b, isa::Lanes<4>::F c) {
    isa::Lanes<4>::F r;
    for (int l = 0; l < 4; ++l) r[l] = std::fma(a[l], b[l], c[l]);
    return r;
}
#endif

template <class F>
[[gnu::always_inline]] inline F load_lanes(const float* p) {
    F v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// N lanes of T held as N / P generic vectors of P lanes: one vector where the level's
// registers hold all N, otherwise as many as it takes, so a kernel with a fixed number of
// lanes (and so the same sums in every lane at every level) keeps them in the level's own
// registers (a generic vector wider than them lives in memory). Each lane rounds as the
// scalar expression would.
template <class T, int N, int P>
struct LaneGroup {
    static_assert(N % P == 0, "whole parts");
    typedef T Part __attribute__((vector_size(sizeof(T) * P)));
    static constexpr int kParts = N / P;
    Part part[kParts] = {};

    [[gnu::always_inline]] static LaneGroup load(const T* p) {
        LaneGroup v;
        for (int k = 0; k < kParts; ++k) std::memcpy(&v.part[k], p + k * P, sizeof(Part));
        return v;
    }
    // x in every lane, its sign kept (x - 0, where 0 + x would turn -0 into +0).
    [[gnu::always_inline]] static LaneGroup splat(T x) {
        LaneGroup v;
        for (int k = 0; k < kParts; ++k) v.part[k] = x - Part{};
        return v;
    }
    [[gnu::always_inline]] void store(T* p) const {
        for (int k = 0; k < kParts; ++k) std::memcpy(p + k * P, &part[k], sizeof(Part));
    }
    [[gnu::always_inline]] T operator[](int lane) const { return part[lane / P][lane % P]; }
    [[gnu::always_inline]] LaneGroup& operator+=(const LaneGroup& o) {
        for (int k = 0; k < kParts; ++k) part[k] += o.part[k];
        return *this;
    }
    [[gnu::always_inline]] LaneGroup& operator-=(const LaneGroup& o) {
        for (int k = 0; k < kParts; ++k) part[k] -= o.part[k];
        return *this;
    }
    [[gnu::always_inline]] friend LaneGroup operator*(const LaneGroup& a, const LaneGroup& b) {
        LaneGroup v;
        for (int k = 0; k < kParts; ++k) v.part[k] = a.part[k] * b.part[k];
        return v;
    }
};

#if SORVELA_X86_DISPATCH && !defined(__clang__)
namespace detail {
// A lane mask (each lane all ones or zero) as bits, lane l at bit l: one instruction with
// AVX-512 and AVX2. Reached only from code of that level (16 and 8 lanes are theirs).
// clang refuses to pass wide vectors by value to a function of another level; its vectors
// of booleans give the same instruction.
SORVELA_TARGET_V4 inline unsigned lane_bits_v4(isa::Lanes<16>::I v) {
    const __m512i m = reinterpret_cast<__m512i>(v);
    return _mm512_test_epi32_mask(m, m);
}
SORVELA_TARGET_V3 inline unsigned lane_bits_v3(isa::Lanes<8>::I v) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(reinterpret_cast<__m256i>(v))));
}
}  // namespace detail
#endif

// The lanes of a mask that are set, lane l at bit l.
template <int W>
[[gnu::always_inline]] inline unsigned lane_bits(typename isa::Lanes<W>::I v) {
#if SORVELA_X86_DISPATCH && !defined(__clang__)
    if constexpr (W == 16) {
        return detail::lane_bits_v4(v);
    } else if constexpr (W == 8) {
        return detail::lane_bits_v3(v);
    }
#endif
#if defined(__clang__)
    // A vector of booleans is its lanes' bits.
    typedef bool Bits __attribute__((ext_vector_type(W)));
    using Word = std::conditional_t<(W > 8), std::uint16_t, std::uint8_t>;
    return static_cast<unsigned>(__builtin_bit_cast(Word, __builtin_convertvector(v, Bits))) & ((1u << W) - 1);
#else
    unsigned bits = 0;
    for (int l = 0; l < W; ++l) bits |= (v[l] != 0 ? 1u : 0u) << l;
    return bits;
#endif
}

// True when some lane of the mask v is set.
template <int W>
[[gnu::always_inline]] inline bool any_lane(typename isa::Lanes<W>::I v) {
    return lane_bits<W>(v) != 0;
}

// --- Operations that a level does with instructions of its own --------------------
// Each is written once for every level: the level's intrinsics where it has them (one
// helper with the level's target attribute, reached only from code compiled for that
// level), portable lanes otherwise, with the same results.

#if SORVELA_X86_DISPATCH
#if !defined(__clang__)
// GCC 12 reports the deliberately undefined registers inside the AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
namespace detail {

// The products of four rows of signed bytes with 64 rows of unsigned bytes, with AVX-512
// VNNI (see byte_products below). The sixteen sums are named one by one and the function is
// never inlined: held in an array, or among the caller's registers, GCC 12 copies each of
// them between registers at every step.
SORVELA_TARGET_V4_VNNI inline __m512i broadcast_four_vnni(const std::int8_t* p) {
    std::int32_t four;
    std::memcpy(&four, p, sizeof four);
    return _mm512_set1_epi32(four);
}

[[gnu::noinline]] SORVELA_TARGET_V4_VNNI inline void byte_products_vnni(const std::uint8_t* block, std::size_t groups,
                                                      const std::int8_t* rows, std::size_t width,
                                                      isa::Lanes<16>::I (*sums)[4]) {
    __m512i s00 = _mm512_setzero_si512(), s01 = s00, s02 = s00, s03 = s00, s10 = s00, s11 = s00, s12 = s00,
            s13 = s00, s20 = s00, s21 = s00, s22 = s00, s23 = s00, s30 = s00, s31 = s00, s32 = s00, s33 = s00;
    const std::int8_t* q0 = rows;
    const std::int8_t* q1 = rows + width;
    const std::int8_t* q2 = rows + 2 * width;
    const std::int8_t* q3 = rows + 3 * width;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::uint8_t* b = block + g * 256;
        const __m512i b0 = _mm512_loadu_si512(b);
        const __m512i b1 = _mm512_loadu_si512(b + 64);
        const __m512i b2 = _mm512_loadu_si512(b + 128);
        const __m512i b3 = _mm512_loadu_si512(b + 192);
        __m512i a = broadcast_four_vnni(q0 + 4 * g);
        s00 = _mm512_dpbusd_epi32(s00, b0, a), s01 = _mm512_dpbusd_epi32(s01, b1, a);
        s02 = _mm512_dpbusd_epi32(s02, b2, a), s03 = _mm512_dpbusd_epi32(s03, b3, a);
        a = broadcast_four_vnni(q1 + 4 * g);
        s10 = _mm512_dpbusd_epi32(s10, b0, a), s11 = _mm512_dpbusd_epi32(s11, b1, a);
        s12 = _mm512_dpbusd_epi32(s12, b2, a), s13 = _mm512_dpbusd_epi32(s13, b3, a);
        a = broadcast_four_vnni(q2 + 4 * g);
        s20 = _mm512_dpbusd_epi32(s20, b0, a), s21 = _mm512_dpbusd_epi32(s21, b1, a);
        s22 = _mm512_dpbusd_epi32(s22, b2, a), s23 = _mm512_dpbusd_epi32(s23, b3, a);
        a = broadcast_four_vnni(q3 + 4 * g);
        s30 = _mm512_dpbusd_epi32(s30, b0, a), s31 = _mm512_dpbusd_epi32(s31, b1, a);
        s32 = _mm512_dpbusd_epi32(s32, b2, a), s33 = _mm512_dpbusd_epi32(s33, b3, a);
    }
    const __m512i all[4][4] = {{s00, s01, s02, s03}, {s10, s11, s12, s13}, {s20, s21, s22, s23}, {s30, s31, s32, s33}};
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t v = 0; v < 4; ++v) sums[r][v] = reinterpret_cast<isa::Lanes<16>::I>(all[r][v]);
    }
}

SORVELA_TARGET_V3 inline __m256i load_bytes_v3(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Four bytes in every 32-bit lane, by a load alone.
SORVELA_TARGET_V3 inline __m256i broadcast_four_v3(const std::int8_t* p) {
    return _mm256_broadcastd_epi32(_mm_loadu_si32(p));
}

// Two groups of four elements of two registers of block rows (a: group g, c: group g + 1)
// against the four bytes of one row at each: vpmaddubsw's pair sums, the two groups'
// added in 16 bits, widened to 32 by vpmaddwd.
[[gnu::always_inline]] SORVELA_TARGET_V3 inline void byte_step_v3(__m256i& s0, __m256i& s1, __m256i a0, __m256i a1,
                                                                  __m256i c0, __m256i c1, const std::int8_t* q,
                                                                  __m256i ones) {
    const __m256i e = broadcast_four_v3(q), f = broadcast_four_v3(q + 4);
    const __m256i pairs0 = _mm256_add_epi16(_mm256_maddubs_epi16(a0, e), _mm256_maddubs_epi16(c0, f));
    const __m256i pairs1 = _mm256_add_epi16(_mm256_maddubs_epi16(a1, e), _mm256_maddubs_epi16(c1, f));
    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(pairs0, ones));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(pairs1, ones));
}

// One group alone (the last of an odd count).
[[gnu::always_inline]] SORVELA_TARGET_V3 inline void byte_step_v3(__m256i& s0, __m256i& s1, __m256i a0, __m256i a1,
                                                                  const std::int8_t* q, __m256i ones) {
    const __m256i e = broadcast_four_v3(q);
    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_maddubs_epi16(a0, e), ones));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_maddubs_epi16(a1, e), ones));
}

// The same with AVX2 for codes within +-63 and block bytes at most 127 (see byte_products):
// vpmaddubsw's pair sums are then at most 2 x 127 x 63, two groups' sums add in 16 bits
// without overflow, and vpmaddwd widens them to 32. Sixteen block rows (two registers) a
// pass against the four rows: eight sums, four registers of the block's bytes and two
// broadcast codes fill the sixteen registers, and each byte loaded serves four products
// (with eight rows a pass, a fifth fewer products ran in the same time).
[[gnu::noinline]] SORVELA_TARGET_V3 inline void byte_products_v3(const std::uint8_t* block, std::size_t groups,
                                               const std::int8_t* rows, std::size_t width,
                                               isa::Lanes<16>::I (*sums)[4]) {
    const __m256i ones = _mm256_set1_epi16(1);
    const std::int8_t* q0 = rows;
    const std::int8_t* q1 = rows + width;
    const std::int8_t* q2 = rows + 2 * width;
    const std::int8_t* q3 = rows + 3 * width;
    for (std::size_t v = 0; v < 4; ++v) {
        const std::uint8_t* b = block + v * 64;
        __m256i s00 = _mm256_setzero_si256(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00,
                s31 = s00;
        std::size_t g = 0;
        for (; g + 2 <= groups; g += 2) {
            const std::uint8_t* at = b + g * 256;
            const __m256i a0 = load_bytes_v3(at), a1 = load_bytes_v3(at + 32);
            const __m256i c0 = load_bytes_v3(at + 256), c1 = load_bytes_v3(at + 288);
            byte_step_v3(s00, s01, a0, a1, c0, c1, q0 + g * 4, ones);
            byte_step_v3(s10, s11, a0, a1, c0, c1, q1 + g * 4, ones);
            byte_step_v3(s20, s21, a0, a1, c0, c1, q2 + g * 4, ones);
            byte_step_v3(s30, s31, a0, a1, c0, c1, q3 + g * 4, ones);
        }
        if (g < groups) {
            const __m256i a0 = load_bytes_v3(b + g * 256), a1 = load_bytes_v3(b + g * 256 + 32);
            byte_step_v3(s00, s01, a0, a1, q0 + g * 4, ones);
            byte_step_v3(s10, s11, a0, a1, q1 + g * 4, ones);
            byte_step_v3(s20, s21, a0, a1, q2 + g * 4, ones);
            byte_step_v3(s30, s31, a0, a1, q3 + g * 4, ones);
        }
        const __m256i all[4][2] = {{s00, s01}, {s10, s11}, {s20, s21}, {s30, s31}};
        for (std::size_t r = 0; r < 4; ++r) {
            auto* out = reinterpret_cast<std::int32_t*>(&sums[r][v]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), all[r][0]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), all[r][1]);
        }
    }
}

// The same with AVX-VNNI: 256-bit vpdpbusd, eight block rows a register and no limit on
// the codes. A pass takes 16 of the block's rows (two registers) against the four rows,
// so that the eight sums, the block's bytes and a broadcast code fit the sixteen
// registers.
[[gnu::noinline]] SORVELA_TARGET_V3_VNNI inline void byte_products_avx_vnni(const std::uint8_t* block,
                                                                          std::size_t groups,
                                                                          const std::int8_t* rows, std::size_t width,
                                                                          isa::Lanes<16>::I (*sums)[4]) {
    for (std::size_t v = 0; v < 4; ++v) {
        const std::uint8_t* b = block + v * 64;
        __m256i s00 = _mm256_setzero_si256(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00,
                s31 = s00;
        for (std::size_t g = 0; g < groups; ++g) {
            const __m256i b0 = load_bytes_v3(b + g * 256), b1 = load_bytes_v3(b + g * 256 + 32);
            __m256i a = broadcast_four_v3(rows + 4 * g);
            s00 = _mm256_dpbusd_avx_epi32(s00, b0, a), s01 = _mm256_dpbusd_avx_epi32(s01, b1, a);
            a = broadcast_four_v3(rows + width + 4 * g);
            s10 = _mm256_dpbusd_avx_epi32(s10, b0, a), s11 = _mm256_dpbusd_avx_epi32(s11, b1, a);
            a = broadcast_four_v3(rows + 2 * width + 4 * g);
            s20 = _mm256_dpbusd_avx_epi32(s20, b0, a), s21 = _mm256_dpbusd_avx_epi32(s21, b1, a);
            a = broadcast_four_v3(rows + 3 * width + 4 * g);
            s30 = _mm256_dpbusd_avx_epi32(s30, b0, a), s31 = _mm256_dpbusd_avx_epi32(s31, b1, a);
        }
        const __m256i all[4][2] = {{s00, s01}, {s10, s11}, {s20, s21}, {s30, s31}};
        for (std::size_t r = 0; r < 4; ++r) {
            auto* out = reinterpret_cast<std::int32_t*>(&sums[r][v]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), all[r][0]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), all[r][1]);
        }
    }
}

// Four rows of signed bytes against four query rows of signed bytes with AVX-512 VNNI
// (see code_products below): the queries made unsigned by flipping their sign bits
// (q + 128), multiplied with the rows' bytes four at a time into 32-bit lanes, and 128
// times each row's sum taken off again.
[[gnu::noinline]] SORVELA_TARGET_V4_VNNI inline void code_products_vnni(const std::int8_t* rows, const std::int8_t* queries,
                                                      std::size_t dim, const std::int32_t* row_sums,
                                                      float* out, std::size_t stride) {
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    // Named one by one, as in byte_products_vnni: s<row><query>.
    __m512i s00 = _mm512_setzero_si512(), s01 = s00, s02 = s00, s03 = s00, s10 = s00, s11 = s00, s12 = s00,
            s13 = s00, s20 = s00, s21 = s00, s22 = s00, s23 = s00, s30 = s00, s31 = s00, s32 = s00, s33 = s00;
    // The tail's missing bytes load as zeros in the rows, so their products are zero
    // whatever the flipped query bytes hold.
    for (std::size_t j = 0; j < dim; j += 64) {
        const __mmask64 mask = dim - j >= 64 ? ~__mmask64{0} : (__mmask64{1} << (dim - j)) - 1;
        const __m512i r0 = _mm512_maskz_loadu_epi8(mask, rows + j);
        const __m512i r1 = _mm512_maskz_loadu_epi8(mask, rows + dim + j);
        const __m512i r2 = _mm512_maskz_loadu_epi8(mask, rows + 2 * dim + j);
        const __m512i r3 = _mm512_maskz_loadu_epi8(mask, rows + 3 * dim + j);
        __m512i q = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, queries + j), flip);
        s00 = _mm512_dpbusd_epi32(s00, q, r0), s10 = _mm512_dpbusd_epi32(s10, q, r1);
        s20 = _mm512_dpbusd_epi32(s20, q, r2), s30 = _mm512_dpbusd_epi32(s30, q, r3);
        q = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, queries + dim + j), flip);
        s01 = _mm512_dpbusd_epi32(s01, q, r0), s11 = _mm512_dpbusd_epi32(s11, q, r1);
        s21 = _mm512_dpbusd_epi32(s21, q, r2), s31 = _mm512_dpbusd_epi32(s31, q, r3);
        q = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, queries + 2 * dim + j), flip);
        s02 = _mm512_dpbusd_epi32(s02, q, r0), s12 = _mm512_dpbusd_epi32(s12, q, r1);
        s22 = _mm512_dpbusd_epi32(s22, q, r2), s32 = _mm512_dpbusd_epi32(s32, q, r3);
        q = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, queries + 3 * dim + j), flip);
        s03 = _mm512_dpbusd_epi32(s03, q, r0), s13 = _mm512_dpbusd_epi32(s13, q, r1);
        s23 = _mm512_dpbusd_epi32(s23, q, r2), s33 = _mm512_dpbusd_epi32(s33, q, r3);
    }
    const __m512i s[4][4] = {{s00, s01, s02, s03}, {s10, s11, s12, s13}, {s20, s21, s22, s23}, {s30, s31, s32, s33}};
    // The sixteen lane sums at once: each row's four sums side by side within 128-bit
    // lanes, then the four lanes of every row added across (integer sums, so any order).
    __m512i z[4];
    for (std::size_t a = 0; a < 4; ++a) {
        const __m512i x = _mm512_add_epi32(_mm512_unpacklo_epi32(s[a][0], s[a][1]),
                                           _mm512_unpackhi_epi32(s[a][0], s[a][1]));
        const __m512i y = _mm512_add_epi32(_mm512_unpacklo_epi32(s[a][2], s[a][3]),
                                           _mm512_unpackhi_epi32(s[a][2], s[a][3]));
        z[a] = _mm512_add_epi32(_mm512_unpacklo_epi64(x, y), _mm512_unpackhi_epi64(x, y));
    }
    const __m512i u01 = _mm512_add_epi32(_mm512_shuffle_i32x4(z[0], z[1], 0x44), _mm512_shuffle_i32x4(z[0], z[1], 0xEE));
    const __m512i u23 = _mm512_add_epi32(_mm512_shuffle_i32x4(z[2], z[3], 0x44), _mm512_shuffle_i32x4(z[2], z[3], 0xEE));
    const __m512i total =
        _mm512_add_epi32(_mm512_shuffle_i32x4(u01, u23, 0x88), _mm512_shuffle_i32x4(u01, u23, 0xDD));
    alignas(64) std::int32_t sums[16];
    _mm512_store_si512(sums, total);
    for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t b = 0; b < 4; ++b) {
            out[b * stride + a] = static_cast<float>(sums[4 * a + b] - 128 * row_sums[a]);
        }
    }
}

// The sum of the eight 32-bit lanes of v.
SORVELA_TARGET_V3 inline std::int32_t lane_sum_v3(__m256i v) {
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xb1));
    return _mm_cvtsi128_si32(h);
}

// The last dim % 32 bytes of four rows and four queries (tail[0 .. 3] and tail[4 .. 7]),
// padded with zeros to 32; returns where they begin (dim rounded down to 32).
inline std::size_t padded_tails(const std::int8_t* rows, const std::int8_t* queries, std::size_t dim,
                                std::int8_t (*tail)[32]) {
    const std::size_t whole = dim / 32 * 32;
    if (whole < dim) {
        std::memset(tail, 0, 8 * 32);
        for (std::size_t i = 0; i < 4; ++i) {
            std::memcpy(tail[i], rows + i * dim + whole, dim - whole);
            std::memcpy(tail[4 + i], queries + i * dim + whole, dim - whole);
        }
    }
    return whole;
}

// Two rows' 32 bytes against four queries' (AVX2): each query's unsigned bytes times the
// rows' signed ones (vpmaddubsw), widened to 32 bits (vpmaddwd).
[[gnu::always_inline]] SORVELA_TARGET_V3 inline void code_step_v3(__m256i (&s)[2][4], const std::int8_t* row0,
                                                                  const std::int8_t* row1, const std::int8_t* const* q,
                                                                  std::size_t at, __m256i ones) {
    const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0));
    const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1));
#pragma GCC unroll 4
    for (std::size_t b = 0; b < 4; ++b) {
        const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[b] + at));
        s[0][b] = _mm256_add_epi32(s[0][b], _mm256_madd_epi16(_mm256_maddubs_epi16(u, r0), ones));
        s[1][b] = _mm256_add_epi32(s[1][b], _mm256_madd_epi16(_mm256_maddubs_epi16(u, r1), ones));
    }
}

// Two rows' 64 bytes against four queries' (AVX2), for rows within +-63: two of
// vpmaddubsw's pair sums (each at most 2 x 127 x 63 in magnitude) added in 16 bits, then
// widened to 32 bits (vpmaddwd).
[[gnu::always_inline]] SORVELA_TARGET_V3 inline void code_step2_v3(__m256i (&s)[2][4], const std::int8_t* row0,
                                                                   const std::int8_t* row1,
                                                                   const std::int8_t* const* q, std::size_t at,
                                                                   __m256i ones) {
    const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0));
    const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1));
    const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 32));
    const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 32));
#pragma GCC unroll 4
    for (std::size_t b = 0; b < 4; ++b) {
        const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[b] + at));
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[b] + at + 32));
        s[0][b] = _mm256_add_epi32(
            s[0][b], _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(u, r0), _mm256_maddubs_epi16(v, r2)), ones));
        s[1][b] = _mm256_add_epi32(
            s[1][b], _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(u, r1), _mm256_maddubs_epi16(v, r3)), ones));
    }
}

// The same with AVX2, two rows at a time, for rows within +-63 and queries carried as
// their codes (within +-63) plus 64, so within 1 .. 127 (code_query_offset): the queries'
// bytes are vpmaddubsw's unsigned side and the rows' its signed one, 64 bytes at a time
// (code_step2_v3; a last 32 alone), and 64 times each row's sum taken off again. The rows'
// bytes are read as they are stored. The tail is read from zero-padded copies (a zero row
// byte adds 0 against any query byte).
SORVELA_TARGET_V3 inline void code_products_v3(const std::int8_t* rows, const std::int8_t* queries,
                                               std::size_t dim, const std::int32_t* row_sums, float* out,
                                               std::size_t stride) {
    const __m256i ones = _mm256_set1_epi16(1);
    alignas(32) std::int8_t tail[8][32];
    const std::size_t whole = padded_tails(rows, queries, dim, tail);
    const std::int8_t* const q[4] = {queries, queries + dim, queries + 2 * dim, queries + 3 * dim};
    const std::int8_t* const qt[4] = {tail[4], tail[5], tail[6], tail[7]};
    for (std::size_t half = 0; half < 4; half += 2) {
        __m256i s[2][4];
        for (auto& a : s) {
            for (auto& b : a) b = _mm256_setzero_si256();
        }
        const std::int8_t* row0 = rows + half * dim;
        const std::int8_t* row1 = row0 + dim;
        std::size_t j = 0;
        for (; j + 64 <= whole; j += 64) code_step2_v3(s, row0 + j, row1 + j, q, j, ones);
        for (; j < whole; j += 32) code_step_v3(s, row0 + j, row1 + j, q, j, ones);
        if (whole < dim) code_step_v3(s, tail[half], tail[half + 1], qt, 0, ones);
        for (std::size_t a = 0; a < 2; ++a) {
            for (std::size_t b = 0; b < 4; ++b) {
                out[b * stride + half + a] = static_cast<float>(lane_sum_v3(s[a][b]) - 64 * row_sums[half + a]);
            }
        }
    }
}

// The same with AVX-VNNI, as code_products_vnni does it in 256 bits: the queries made
// unsigned (q + 128), four bytes of a row and a query at a time into 32-bit lanes, and
// 128 times each row's sum taken off again. Two rows against four queries a pass; the
// tail is read from zero-padded copies (a zero row byte against any query byte adds 0).
SORVELA_TARGET_V3_VNNI inline void code_products_avx_vnni(const std::int8_t* rows, const std::int8_t* queries,
                                                          std::size_t dim, const std::int32_t* row_sums, float* out,
                                                          std::size_t stride) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    alignas(32) std::int8_t tail[8][32];
    const std::size_t whole = padded_tails(rows, queries, dim, tail);
    for (std::size_t half = 0; half < 4; half += 2) {
        __m256i s[2][4];
        for (auto& a : s) {
            for (auto& b : a) b = _mm256_setzero_si256();
        }
        for (std::size_t j = 0; j < dim; j += 32) {
            const bool in_tail = j == whole;
            __m256i r[2];
#pragma GCC unroll 2
            for (std::size_t a = 0; a < 2; ++a) {
                const std::int8_t* p = in_tail ? tail[half + a] : rows + (half + a) * dim + j;
                r[a] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            }
#pragma GCC unroll 4
            for (std::size_t b = 0; b < 4; ++b) {
                const std::int8_t* p = in_tail ? tail[4 + b] : queries + b * dim + j;
                const __m256i q = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), flip);
#pragma GCC unroll 2
                for (std::size_t a = 0; a < 2; ++a) s[a][b] = _mm256_dpbusd_avx_epi32(s[a][b], q, r[a]);
            }
        }
        for (std::size_t a = 0; a < 2; ++a) {
            for (std::size_t b = 0; b < 4; ++b) {
                out[b * stride + half + a] = static_cast<float>(lane_sum_v3(s[a][b]) - 128 * row_sums[half + a]);
            }
        }
    }
}

// The points a, b, c, d of a layout y (x, y pairs) in the 64-bit lanes 0 .. 3: each point
// broadcast by a load alone and blended in, which keeps the shuffle unit free. The empty
// statement keeps the four broadcasts as they are: clang would otherwise fold them into
// loads of half registers and inserts, which all take the shuffle unit.
SORVELA_TARGET_V3 inline __m256 four_points(const float* y, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                            std::uint32_t d) {
    const auto* at = reinterpret_cast<const double*>(y);
    __m256d va = _mm256_broadcast_sd(at + a);
    __m256d vb = _mm256_broadcast_sd(at + b);
    __m256d vc = _mm256_broadcast_sd(at + c);
    __m256d vd = _mm256_broadcast_sd(at + d);
    __asm__("" : "+x"(va), "+x"(vb), "+x"(vc), "+x"(vd));
    __m256d v = _mm256_blend_pd(va, vb, 0x2);
    v = _mm256_blend_pd(v, vc, 0x4);
    v = _mm256_blend_pd(v, vd, 0x8);
    return _mm256_castpd_ps(v);
}

SORVELA_TARGET_V3 inline void eight_points_v3(const float* y, const std::uint32_t* q, isa::Lanes<8>::F* xs,
                                              isa::Lanes<8>::F* ys) {
    const __m256 lo = four_points(y, q[0], q[1], q[4], q[5]);  // x0 y0 x1 y1 | x4 y4 x5 y5
    const __m256 hi = four_points(y, q[2], q[3], q[6], q[7]);  // x2 y2 x3 y3 | x6 y6 x7 y7
    *xs = reinterpret_cast<isa::Lanes<8>::F>(_mm256_shuffle_ps(lo, hi, 0x88));
    *ys = reinterpret_cast<isa::Lanes<8>::F>(_mm256_shuffle_ps(lo, hi, 0xdd));
}

// The sum of (a_j - b_j)^2 over `count` signed bytes (a multiple of 64) with AVX-512
// VNNI: d = |a - b| as an unsigned byte (the larger less the smaller, at most 254), and
// d^2 = d (d & 127) - d (d & 128, read as the signed byte -128), two vpdpbusd a block.
SORVELA_TARGET_V4_VNNI inline std::int32_t squared_differences_vnni(const std::int8_t* a, const std::int8_t* b,
                                                                   std::size_t count) {
    const __m512i low = _mm512_set1_epi8(0x7f);
    const __m512i high = _mm512_set1_epi8(static_cast<char>(0x80));
    __m512i plus = _mm512_setzero_si512(), minus = plus;
    for (std::size_t j = 0; j < count; j += 64) {
        const __m512i x = _mm512_loadu_si512(a + j);
        const __m512i y = _mm512_loadu_si512(b + j);
        const __m512i d = _mm512_sub_epi8(_mm512_max_epi8(x, y), _mm512_min_epi8(x, y));
        plus = _mm512_dpbusd_epi32(plus, d, _mm512_and_si512(d, low));
        minus = _mm512_dpbusd_epi32(minus, d, _mm512_and_si512(d, high));
    }
    return _mm512_reduce_add_epi32(_mm512_sub_epi32(plus, minus));
}

// The same with AVX2, 32 bytes at a time: d = |a - b| as unsigned bytes, widened to 16
// bits by interleaving with zeros, squared and paired by vpmaddwd.
SORVELA_TARGET_V3 inline std::int32_t squared_differences_v3(const std::int8_t* a, const std::int8_t* b,
                                                             std::size_t count) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i sum = zero;
    for (std::size_t j = 0; j < count; j += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
        const __m256i d = _mm256_sub_epi8(_mm256_max_epi8(x, y), _mm256_min_epi8(x, y));
        const __m256i low = _mm256_unpacklo_epi8(d, zero), high = _mm256_unpackhi_epi8(d, zero);
        sum = _mm256_add_epi32(sum, _mm256_add_epi32(_mm256_madd_epi16(low, low), _mm256_madd_epi16(high, high)));
    }
    return lane_sum_v3(sum);
}

// The same with AVX-VNNI, 32 bytes at a time.
SORVELA_TARGET_V3_VNNI inline std::int32_t squared_differences_avx_vnni(const std::int8_t* a, const std::int8_t* b,
                                                                       std::size_t count) {
    const __m256i low = _mm256_set1_epi8(0x7f);
    const __m256i high = _mm256_set1_epi8(static_cast<char>(0x80));
    __m256i plus = _mm256_setzero_si256(), minus = plus;
    for (std::size_t j = 0; j < count; j += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
        const __m256i d = _mm256_sub_epi8(_mm256_max_epi8(x, y), _mm256_min_epi8(x, y));
        plus = _mm256_dpbusd_avx_epi32(plus, d, _mm256_and_si256(d, low));
        minus = _mm256_dpbusd_avx_epi32(minus, d, _mm256_and_si256(d, high));
    }
    return lane_sum_v3(_mm256_sub_epi32(plus, minus));
}

// The sum of q_j b_j over `count` bytes (a multiple of 64) with AVX-512 VNNI: q unsigned,
// b signed, one vpdpbusd per 64 bytes into two running sums.
SORVELA_TARGET_V4_VNNI inline std::int32_t unsigned_signed_dot_vnni(const std::uint8_t* q, const std::int8_t* b,
                                                                    std::size_t count) {
    __m512i s0 = _mm512_setzero_si512(), s1 = s0;
    std::size_t j = 0;
    for (; j + 128 <= count; j += 128) {
        s0 = _mm512_dpbusd_epi32(s0, _mm512_loadu_si512(q + j), _mm512_loadu_si512(b + j));
        s1 = _mm512_dpbusd_epi32(s1, _mm512_loadu_si512(q + j + 64), _mm512_loadu_si512(b + j + 64));
    }
    if (j < count) s0 = _mm512_dpbusd_epi32(s0, _mm512_loadu_si512(q + j), _mm512_loadu_si512(b + j));
    return _mm512_reduce_add_epi32(_mm512_add_epi32(s0, s1));
}

// The same with AVX-VNNI, 32 bytes an instruction.
SORVELA_TARGET_V3_VNNI inline std::int32_t unsigned_signed_dot_avx_vnni(const std::uint8_t* q, const std::int8_t* b,
                                                                        std::size_t count) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0;
    for (std::size_t j = 0; j < count; j += 64) {
        s0 = _mm256_dpbusd_avx_epi32(s0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j)));
        s1 = _mm256_dpbusd_avx_epi32(s1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j + 32)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j + 32)));
    }
    return lane_sum_v3(_mm256_add_epi32(s0, s1));
}

// The sum of q_j b_j over `count` values (a multiple of 64) with AVX-512: q in 16 bits, b
// signed bytes widened to 16 bits, pairs summed by vpmaddwd (exact: no pair reaches 2^31).
SORVELA_TARGET_V4 inline std::int32_t wide_signed_dot_v4(const std::int16_t* q, const std::int8_t* b,
                                                         std::size_t count) {
    __m512i s0 = _mm512_setzero_si512(), s1 = s0;
    for (std::size_t j = 0; j < count; j += 64) {
        const __m512i b0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j)));
        const __m512i b1 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j + 32)));
        s0 = _mm512_add_epi32(s0, _mm512_madd_epi16(_mm512_loadu_si512(q + j), b0));
        s1 = _mm512_add_epi32(s1, _mm512_madd_epi16(_mm512_loadu_si512(q + j + 32), b1));
    }
    return _mm512_reduce_add_epi32(_mm512_add_epi32(s0, s1));
}

// The sign form's sum with AVX2, 64 bytes a step (q: count bytes |a|, then count bytes a).
SORVELA_TARGET_V3 inline std::int32_t sign_dot_v3(const std::uint8_t* q, const std::int8_t* b, std::size_t count) {
    const __m256i ones = _mm256_set1_epi16(1);
    const std::int8_t* a = reinterpret_cast<const std::int8_t*>(q + count);
    __m256i s0 = _mm256_setzero_si256(), s1 = s0;
    for (std::size_t j = 0; j < count; j += 64) {
        const __m256i b0 = _mm256_sign_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j)));
        const __m256i b1 = _mm256_sign_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j + 32)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j + 32)));
        const __m256i p0 = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j)), b0);
        const __m256i p1 = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j + 32)), b1);
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(p0, ones));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(p1, ones));
    }
    return lane_sum_v3(_mm256_add_epi32(s0, s1));
}

}  // namespace detail
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// The sum of (a_j - b_j)^2 over kCount signed bytes (a multiple of 64 with AVX-512 VNNI, of
// 32 with AVX2 and AVX-VNNI), in 32 bits: exact, so the same at every level.
template <std::size_t kCount, isa::Level L>
[[gnu::always_inline]] inline std::int32_t squared_byte_differences(const std::int8_t* a, const std::int8_t* b) {
#if SORVELA_X86_DISPATCH
    if constexpr (L == isa::Level::V4Vnni && kCount % 64 == 0) return detail::squared_differences_vnni(a, b, kCount);
    if constexpr (L == isa::Level::V3Vnni && kCount % 32 == 0) {
        return detail::squared_differences_avx_vnni(a, b, kCount);
    }
    if constexpr (L == isa::Level::V3 && kCount % 32 == 0) return detail::squared_differences_v3(a, b, kCount);
#endif
    // Otherwise the count is fixed, so the compiler turns this into straight-line vector
    // code at each level (16-bit differences, pairwise products, one reduction).
    std::int32_t sum = 0;
    for (std::size_t j = 0; j < kCount; ++j) {
        const auto diff = static_cast<std::int16_t>(a[j] - b[j]);
        sum += diff * diff;
    }
    return sum;
}

// One row against many: a row prepared once as the query side of its products with other
// rows' signed bytes (all within +-127), in the form the level's instructions read:
//   offset (VNNI, either kind): q_j = a_j + offset as unsigned bytes (a within +-offset,
//       offset at most 127), so that a . b = the prepared dot - offset sum(b);
//   sign (AVX2): |a_j| as unsigned bytes, then a_j itself, for vpmaddubsw of |a_j| with
//       b_j carrying a_j's sign (no pair of products reaches 2^15, so none saturates);
//   wide (the others): a_j in 16 bits.
// Either way the result is an exact integer, the same at every level.
enum class QueryForm { Offset, Sign, Wide };

constexpr QueryForm query_form(isa::Level level) {
    if (level == isa::Level::V4Vnni || level == isa::Level::V3Vnni) return QueryForm::Offset;
    if (level == isa::Level::V3) return QueryForm::Sign;
    return QueryForm::Wide;
}

// The prepared query's sum of products with b over `count` bytes (a multiple of 64), q in
// the form query_form(L).
template <isa::Level L>
[[gnu::always_inline]] inline std::int32_t prepared_dot(const void* q, const std::int8_t* b, std::size_t count) {
#if SORVELA_X86_DISPATCH
    if constexpr (L == isa::Level::V4Vnni) {
        return detail::unsigned_signed_dot_vnni(static_cast<const std::uint8_t*>(q), b, count);
    }
    if constexpr (L == isa::Level::V3Vnni) {
        return detail::unsigned_signed_dot_avx_vnni(static_cast<const std::uint8_t*>(q), b, count);
    }
    if constexpr (L == isa::Level::V4) return detail::wide_signed_dot_v4(static_cast<const std::int16_t*>(q), b, count);
    if constexpr (L == isa::Level::V3) return detail::sign_dot_v3(static_cast<const std::uint8_t*>(q), b, count);
#endif
    std::int32_t sum = 0;
    if constexpr (query_form(L) == QueryForm::Offset) {
        const auto* u = static_cast<const std::uint8_t*>(q);
        for (std::size_t j = 0; j < count; ++j) sum += static_cast<std::int32_t>(u[j]) * b[j];
    } else if constexpr (query_form(L) == QueryForm::Sign) {
        const auto* u = static_cast<const std::uint8_t*>(q);
        const auto* a = reinterpret_cast<const std::int8_t*>(u + count);
        for (std::size_t j = 0; j < count; ++j) {
            sum += static_cast<std::int32_t>(u[j]) * (a[j] < 0 ? -b[j] : (a[j] > 0 ? b[j] : 0));
        }
    } else {
        const auto* w = static_cast<const std::int16_t*>(q);
        for (std::size_t j = 0; j < count; ++j) sum += static_cast<std::int32_t>(w[j]) * b[j];
    }
    return sum;
}

// The exact products of four rows of signed bytes (rows: 4 x width, width a multiple of 4)
// with the 64 rows of a block of unsigned bytes, laid out in groups of four elements: group
// g holds at block + 256 g the elements 4 g .. 4 g + 3 of row j at bytes 4 j .. 4 j + 3.
// sums[r][v] lane l: the sum over the elements of row r times block row 16 v + l, in 32 bits
// (no saturation). One instruction per 16 rows and four elements with AVX-512 VNNI, per 8
// with AVX-VNNI; with AVX2 the codes must lie within +-byte_code_limit(L) and the block's
// bytes at most twice that plus one (see byte_products_v3).
constexpr int byte_code_limit(isa::Level level) {
    return level == isa::Level::V4Vnni || level == isa::Level::V3Vnni ? 127 : 63;
}

template <isa::Level L>
[[gnu::always_inline]] inline void byte_products(const std::uint8_t* block, std::size_t groups,
                                                 const std::int8_t* rows, std::size_t width,
                                                 isa::Lanes<16>::I (*sums)[4]) {
#if SORVELA_X86_DISPATCH
    if constexpr (L == isa::Level::V4Vnni) {
        detail::byte_products_vnni(block, groups, rows, width, sums);
        return;
    }
    if constexpr (L == isa::Level::V3Vnni) {
        detail::byte_products_avx_vnni(block, groups, rows, width, sums);
        return;
    }
    if constexpr (L == isa::Level::V3) {
        detail::byte_products_v3(block, groups, rows, width, sums);
        return;
    }
#endif
    for (std::size_t r = 0; r < 4; ++r) {
        std::int32_t lane[64] = {};
        const std::int8_t* q = rows + r * width;
        for (std::size_t g = 0; g < groups; ++g) {
            const std::uint8_t* b = block + g * 256;
            for (std::size_t j = 0; j < 64; ++j) {
                lane[j] += static_cast<std::int32_t>(b[j * 4]) * q[g * 4] +
                           static_cast<std::int32_t>(b[j * 4 + 1]) * q[g * 4 + 1] +
                           static_cast<std::int32_t>(b[j * 4 + 2]) * q[g * 4 + 2] +
                           static_cast<std::int32_t>(b[j * 4 + 3]) * q[g * 4 + 3];
            }
        }
        for (std::size_t v = 0; v < 4; ++v) std::memcpy(&sums[r][v], lane + v * 16, sizeof(isa::Lanes<16>::I));
    }
}

// The exact products of four rows of signed bytes (rows: 4 x dim, codes within
// +-code_row_limit(L)) with four query rows (codes within +-code_query_limit(L), in queries
// as bytes plus code_query_offset(L), 4 x dim; wide: the codes widened to 16 bits), each
// rounded to the nearest float: out[q * stride + r] = sum_j rows[r][j] * code_q[j].
// row_sums[r] is the sum of row r's bytes. Every lane sum stays within
// 32 bits for dim up to 65,536 (each product is at most 255 x 127 in magnitude, an unsigned
// form's). With AVX-512 VNNI one instruction takes 64 bytes of a row and a query, with
// AVX-VNNI 32; with AVX2, 64 bytes in five (the queries carried unsigned and both sides'
// narrower codes keep two of vpmaddubsw's pair sums within 16 bits); elsewhere the
// compiler pairs the 16-bit products.
constexpr int code_query_limit(isa::Level level) { return level == isa::Level::V3 ? 63 : 127; }
constexpr int code_query_offset(isa::Level level) { return level == isa::Level::V3 ? 64 : 0; }
constexpr int code_row_limit(isa::Level level) { return level == isa::Level::V3 ? 63 : 127; }

template <isa::Level L>
[[gnu::always_inline]] inline void code_products(const std::int8_t* rows, const std::int8_t* queries,
                                                 const std::int16_t* wide, std::size_t dim,
                                                 const std::int32_t* row_sums, float* out, std::size_t stride) {
#if SORVELA_X86_DISPATCH
    if constexpr (L == isa::Level::V4Vnni) {
        detail::code_products_vnni(rows, queries, dim, row_sums, out, stride);
        return;
    }
    if constexpr (L == isa::Level::V3Vnni) {
        detail::code_products_avx_vnni(rows, queries, dim, row_sums, out, stride);
        return;
    }
    if constexpr (L == isa::Level::V3) {
        detail::code_products_v3(rows, queries, dim, row_sums, out, stride);
        return;
    }
#endif
    const std::int8_t* r0 = rows;
    const std::int8_t* r1 = rows + dim;
    const std::int8_t* r2 = rows + 2 * dim;
    const std::int8_t* r3 = rows + 3 * dim;
    const std::int16_t* q0 = wide;
    const std::int16_t* q1 = wide + dim;
    const std::int16_t* q2 = wide + 2 * dim;
    const std::int16_t* q3 = wide + 3 * dim;
    std::int32_t s00 = 0, s01 = 0, s02 = 0, s03 = 0, s10 = 0, s11 = 0, s12 = 0, s13 = 0;
    std::int32_t s20 = 0, s21 = 0, s22 = 0, s23 = 0, s30 = 0, s31 = 0, s32 = 0, s33 = 0;
    for (std::size_t j = 0; j < dim; ++j) {
        const std::int32_t a0 = r0[j], a1 = r1[j], a2 = r2[j], a3 = r3[j];
        const std::int32_t b0 = q0[j], b1 = q1[j], b2 = q2[j], b3 = q3[j];
        s00 += a0 * b0; s01 += a0 * b1; s02 += a0 * b2; s03 += a0 * b3;
        s10 += a1 * b0; s11 += a1 * b1; s12 += a1 * b2; s13 += a1 * b3;
        s20 += a2 * b0; s21 += a2 * b1; s22 += a2 * b2; s23 += a2 * b3;
        s30 += a3 * b0; s31 += a3 * b1; s32 += a3 * b2; s33 += a3 * b3;
    }
    (void)queries;
    (void)row_sums;
    const std::int32_t sums[4][4] = {{s00, s10, s20, s30}, {s01, s11, s21, s31}, {s02, s12, s22, s32},
                                     {s03, s13, s23, s33}};
    for (std::size_t q = 0; q < 4; ++q) {
        for (std::size_t r = 0; r < 4; ++r) out[q * stride + r] = static_cast<float>(sums[q][r]);
    }
}

// x and y of the points q[0 .. 7] of a layout y (x, y pairs), entry t in lane t.
template <isa::Level L>
[[gnu::always_inline]] inline void gather_points(const float* y, const std::uint32_t* q, isa::Lanes<8>::F* xs,
                                                 isa::Lanes<8>::F* ys) {
#if SORVELA_X86_DISPATCH
    if constexpr (L != isa::Level::Base) {
        detail::eight_points_v3(y, q, xs, ys);
        return;
    }
#endif
    for (int t = 0; t < 8; ++t) {
        (*xs)[t] = y[2 * static_cast<std::size_t>(q[t])];
        (*ys)[t] = y[2 * static_cast<std::size_t>(q[t]) + 1];
    }
}

// Calls visit(l) for every set bit l of `bits`, lowest first.
template <class Visit>
[[gnu::always_inline]] inline void for_set_bits(unsigned bits, Visit&& visit) {
    for (; bits != 0; bits &= bits - 1) visit(__builtin_ctz(bits));
}

// Calls visit(l) for every lane l whose mask is set, in lane order: the scatter of the
// rows a screen keeps. One test settles the common case of none.
template <int W, class Mask, class Visit>
[[gnu::always_inline]] inline void for_set_lanes(Mask mask, Visit&& visit) {
    for_set_bits(lane_bits<W>(mask), visit);
}

}  // namespace sorvela
