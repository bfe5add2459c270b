/*
 * Adds floats in a fixed tree: sum_block reduces up to 256 values, and sum_floats recurses on the
 * block sums until they fit one block.
 */
#include "simd/float_sum.hpp"

#include <vector>

namespace sorvela {

float sum_block(const float* x, std::size_t n) {
    constexpr std::size_t kLanes = 16;
    float lanes[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += x[i + j];
    }
    for (std::size_t j = 0; i < n; ++i, ++j) lanes[j] += x[i];
    for (std::size_t width = kLanes / 2; width > 0; width /= 2) {
        for (std::size_t j = 0; j < width; ++j) lanes[j] += lanes[j + width];
    }
    return lanes[0];
}

float sum_floats(const float* x, std::size_t n) {
    if (n <= kSumBlock) return sum_block(x, n);
    std::vector<float> blocks((n + kSumBlock - 1) / kSumBlock);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t first = b * kSumBlock;
        // For n = 600 the blocks hold 256, 256 and 88 values; the last length is clipped so
        // nothing past x[n - 1] is read.
        blocks[b] = sum_block(x + first, n - first < kSumBlock ? n - first : kSumBlock);
    }
    return sum_floats(blocks.data(), blocks.size());
}

}  // namespace sorvela
