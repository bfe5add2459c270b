#pragma once
// The gradient steps. Every point takes part in the pairs it owns and in the pairs that
// name it as partner; both directions are gathered once into one adjacency list per pair
// kind, and each point sums its own gradient over its lists in list order. The sums thus
// do not depend on how the points are spread over threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pacmap/pairs.hpp"
#include "pacmap/pacmap.hpp"
#include "runtime/rows.hpp"
#include "simd/isa.hpp"

namespace sorvela::pacmap {

// Partners of every point in both directions: point p's list is
// partners[offsets[p] .. offsets[p + 1]): first the partners p owns, in pair order, then
// the owners that name p, by ascending owner. Every list is padded to a multiple of
// kLanes with p itself, which contributes exactly zero.
struct Adjacency {
    static constexpr std::size_t kLanes = 8;
    std::vector<std::size_t> offsets;      // n + 1
    std::vector<std::uint32_t> partners;
};

// owned: n x per_row.
Adjacency build_adjacency(const std::vector<std::uint32_t>& owned, std::size_t n, std::size_t per_row);

// The pair weights (mid-near, neighbour, far) of iteration itr.
struct Weights {
    float mid_near;
    float neighbor;
    float far;
};
Weights phase_weights(std::size_t itr, const std::array<std::size_t, 3>& iterations);

// The n x 2 initial layout: a pair of standard normal values per row.
Matrix initial_layout(std::size_t n, std::uint64_t seed);

// Runs the Adam steps on layout (n x 2) in place, by the step's widest version at or below
// `level` (isa.hpp); every level gives the same bits.
void optimise(Matrix& layout, const Pairs& pairs, const Settings& settings, isa::Level level = isa::kWidest);

}  // namespace sorvela::pacmap
