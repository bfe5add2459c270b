#pragma once
// The element-wise passes of one selection step over a block of candidates. They are
// compiled for several instruction sets and the widest one the processor supports is
// chosen once; every version performs the same IEEE operations on every element, so
// all give the same bits.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simd/isa.hpp"

namespace sorvela::kernels {

// acc[i] = acc[i] + ln(max(base[i] + shift, POTENTIAL_FLOOR)) * strength, where the
// maximum takes the floor for a NaN potential.
void add_log_terms(float* acc, const float* base, float shift, std::size_t n, float strength,
                   isa::Level level = isa::kWidest);

// The same term for a single potential.
float log_term(float potential, float strength);

// The smallest and largest of max(base[i] + shift, POTENTIAL_FLOOR) for i < n, the
// potentials add_log_terms takes the logarithm of (+inf and -inf for n = 0).
struct Extremes {
    float low, high;
};
Extremes clamped_extremes(const float* base, float shift, std::size_t n, isa::Level level = isa::kWidest);

// acc[i] = acc[i] + term.
void add_scalar(float* acc, std::size_t n, float term);

struct BlockMax {
    float value;   // the largest element (meaningless when has_nan)
    bool has_nan;
};

// The largest element of acc and whether any element is NaN.
BlockMax block_max(const float* acc, std::size_t n);

// Index of the first element equal to value (n when there is none).
std::size_t find_first_equal(const float* acc, std::size_t n, float value);


}  // namespace sorvela::kernels
