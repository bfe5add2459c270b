#include "simd/float_sum.hpp"

namespace sorvela {

float sum_floats(const float* x, std::size_t n) {
    constexpr std::size_t kLeaf = 256;
    if (n > kLeaf) {
        const std::size_t half = n / 2;
        return sum_floats(x, half) + sum_floats(x + half, n - half);
    }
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

}  // namespace sorvela
