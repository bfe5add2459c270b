#pragma once
// The IEEE 754 total order of 32-bit floats as a signed integer key: -NaN < -inf < ... <
// -0.0 < +0.0 < ... < +inf < +NaN. Comparing keys orders floats without branches on
// their signs, and tells -0.0 from +0.0.

#include <bit>
#include <cstdint>

namespace sorvela {

inline std::int32_t total_order_key(float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The float whose key is k (the mapping is its own inverse on the bits).
inline float from_total_order_key(std::int32_t k) {
    return std::bit_cast<float>(k ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> 31) >> 1));
}

}  // namespace sorvela
