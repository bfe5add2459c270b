#pragma once
// splitmix64: the state advances by the golden ratio and each value is the state mixed.
// Every fixed pseudo-random value of the core comes from it, so it is the same on every
// machine.

#include <cstdint>

namespace sorvela {

inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

// The finaliser: a bijection of 64-bit values whose outputs look independent.
inline std::uint64_t splitmix64_mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The k-th value of the sequence started at 0.
inline std::uint64_t splitmix64(std::uint64_t k) { return splitmix64_mix(k * kGoldenGamma + kGoldenGamma); }

}  // namespace sorvela
