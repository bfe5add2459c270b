#pragma once
// Sum of n floats accumulated in 32 bits, in a fixed order that depends on n alone, so the
// result is the same on every machine, call and thread count. The values are cut into
// blocks of kSumBlock by index from the first; each block is summed in 16 interleaved
// partial sums, then its tail, then the partial sums pairwise (sum_block); the block sums
// are then summed the same way, as an array of their own. The compiler vectorises the
// partial sums, and the error grows like log(n) rather than n.
//
// An array held in pieces gives the same sum: each piece sums the blocks that lie wholly
// inside it, the values of a block that two pieces share are joined, and the block sums
// go through sum_floats in block order.

#include <cstddef>

namespace sorvela {

inline constexpr std::size_t kSumBlock = 256;

// The sum of one block: n <= kSumBlock values.
float sum_block(const float* x, std::size_t n);

float sum_floats(const float* x, std::size_t n);

}  // namespace sorvela
