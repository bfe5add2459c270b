#pragma once
// Counter-based random streams: a stream is keyed by (seed, purpose, row) and produces
// the splitmix64 sequence from a state derived from that key. Each row draws from its own
// stream, so what a row gets does not depend on which thread runs it or in which order.

#include <cmath>
#include <cstdint>

#include "runtime/splitmix.hpp"
#include "simd/fixed_math.hpp"

namespace sorvela::pacmap {

enum class Purpose : std::uint64_t { initial_layout = 1, mid_near = 2, far = 3, graph_layers = 4, graph_directions = 5 };

class RandomStream {
public:
    RandomStream(std::uint64_t seed, Purpose purpose, std::uint64_t row)
        : state_(splitmix64_mix(splitmix64_mix(seed + kGoldenGamma * static_cast<std::uint64_t>(purpose)) ^ (row + kGoldenGamma))) {}

    std::uint64_t next() {
        state_ += kGoldenGamma;
        return splitmix64_mix(state_);
    }

    // Uniform in [0, n) by the high half of a 64 x 64-bit product; the bias is below
    // n / 2^64.
    std::uint64_t below(std::uint64_t n) {
        __extension__ using u128 = unsigned __int128;
        return static_cast<std::uint64_t>((static_cast<u128>(next()) * n) >> 64);
    }

    // Uniform in [0, 1) with 53 random bits.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // Two independent standard normal values (Marsaglia's polar method: a point drawn
    // uniformly in the unit disc, its radius mapped through the logarithm). Only the
    // logarithm of our own and a square root, so the same values on every machine.
    void normal_pair(double& z0, double& z1) {
        for (;;) {
            const double u = 2.0 * unit() - 1.0;  // [-1, 1)
            const double v = 2.0 * unit() - 1.0;
            const double s = u * u + v * v;
            if (s > 0.0 && s < 1.0) {
                const double f = std::sqrt(-2.0 * fixed::log(s) / s);
                z0 = u * f;
                z1 = v * f;
                return;
            }
        }
    }

private:
    std::uint64_t state_;
};

}  // namespace sorvela::pacmap
