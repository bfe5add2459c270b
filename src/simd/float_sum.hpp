#pragma once
// Sum of n floats accumulated in 32 bits, in a fixed order: up to 256 values in 16
// interleaved partial sums, then the tail, then the partial sums pairwise; longer arrays
// are halved and their halves summed the same way. The order depends on n alone, so the
// result is the same on every machine, call and thread count; the compiler vectorises
// the partial sums, and the error grows like log(n) rather than n.

#include <cstddef>

namespace sorvela {

float sum_floats(const float* x, std::size_t n);

}  // namespace sorvela
