/*
 * Accumulates a block's selection scores: the add functions update acc in place, then mask_and_max
 * overwrites masked entries and reports the maximum. That value, when no NaN was seen, can be
 * passed to find_first_equal to recover its index.
 */
#include "selection_kernels.hpp"

#include <limits>

#include "potentials.hpp"
#include "vector_math.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SORVELA_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define SORVELA_CLONES
#endif

namespace sorvela::kernels {

namespace {

// p > POTENTIAL_FLOOR is false for NaN, so NaN takes the floor; testing p < POTENTIAL_FLOOR
// instead would let it through.
inline float floored(float p) { return p > POTENTIAL_FLOOR ? p : POTENTIAL_FLOOR; }

}  // namespace

SORVELA_CLONES
void add_log_terms(float* acc, const float* base, float shift, std::size_t n, float strength) {
    for (std::size_t i = 0; i < n; ++i) {
        acc[i] = acc[i] + log_normal_positive(floored(base[i] + shift)) * strength;
    }
}

float log_term(float potential, float strength) { return log_normal_positive(floored(potential)) * strength; }

SORVELA_CLONES
void add_scalar(float* acc, std::size_t n, float term) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = acc[i] + term;
}

SORVELA_CLONES
BlockMax mask_and_max(float* acc, const std::uint8_t* masked, std::size_t n) {
    constexpr std::size_t kLanes = 16;
    float best[kLanes];
    std::uint32_t nan[kLanes] = {};
    for (std::size_t j = 0; j < kLanes; ++j) best[j] = -std::numeric_limits<float>::infinity();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) {
            const float v = masked[i + j] ? MASKED_SCORE : acc[i + j];
            acc[i + j] = v;
            best[j] = v > best[j] ? v : best[j];
            // A NaN never wins the comparison above, so the maximum alone would hide it; v != v
            // records it per lane.
            nan[j] |= (v != v);
        }
    }
    // Fewer than 16 elements remain, so j stays in range: n = 35 leaves three, for lanes 0 to 2.
    for (std::size_t j = 0; i < n; ++i, ++j) {
        const float v = masked[i] ? MASKED_SCORE : acc[i];
        acc[i] = v;
        best[j] = v > best[j] ? v : best[j];
        nan[j] |= (v != v);
    }
    BlockMax out{best[0], nan[0] != 0};
    for (std::size_t j = 1; j < kLanes; ++j) {
        out.value = best[j] > out.value ? best[j] : out.value;
        out.has_nan = out.has_nan || nan[j] != 0;
    }
    return out;
}

std::size_t find_first_equal(const float* acc, std::size_t n, float value) {
    for (std::size_t i = 0; i < n; ++i) {
        // NaN equals nothing, so searching for it returns n.
        if (acc[i] == value) return i;
    }
    return n;
}

}  // namespace sorvela::kernels
