#pragma once
// The element-wise passes of one selection step over a block of candidates, compiled for
// several instruction sets and picked at load time; every version gives the same bits.

#include <cstddef>
#include <cstdint>

namespace sorvela::kernels {

// acc[i] = acc[i] + ln(max(base[i] + shift, POTENTIAL_FLOOR)) * strength, where the
// maximum takes the floor for a NaN potential.
void add_log_terms(float* acc, const float* base, float shift, std::size_t n, float strength);

// The same term for a single potential.
float log_term(float potential, float strength);

// acc[i] = acc[i] + term.
void add_scalar(float* acc, std::size_t n, float term);

struct BlockMax {
    float value;        // largest element (meaningless when has_nan)
    bool has_nan;
};

// Sets acc[i] to MASKED_SCORE where masked[i] is non-zero and returns the largest element
// of the result and whether any element is NaN.
BlockMax mask_and_max(float* acc, const std::uint8_t* masked, std::size_t n);

// Index of the first element equal to value (n when there is none).
std::size_t find_first_equal(const float* acc, std::size_t n, float value);

}  // namespace sorvela::kernels
