#pragma once
// The normalised copy of the input that all pair choices are made in: the smallest
// element subtracted from every element, every element divided by the largest element
// of the input, and each column's mean subtracted.

#include <cstddef>
#include <vector>

#include "runtime/large_pages.hpp"

namespace sorvela::pacmap {

// x: n x d. Writes the normalised rows to y (n x d; y may be x itself). Throws Error when
// x has no elements, holds a value that is not finite, or cannot be normalised (its
// largest element is 0, or the quotients overflow); in that last case y holds some of the
// quotients.
void normalise_into(const float* x, std::size_t n, std::size_t d, float* y);

// The same into a new n x d array.
LargeVector<float> normalise(const float* x, std::size_t n, std::size_t d);

}  // namespace sorvela::pacmap
