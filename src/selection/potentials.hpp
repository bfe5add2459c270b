#pragma once
// What a strategy hands the selection loop in one step: a read-only view that can produce
// any range of its potentials, so the loop can work through the candidates in blocks
// that stay in cache instead of materialising one vector per strategy.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace sorvela {

// POTENTIAL_FLOOR: potentials below it (and NaN) count as this value.
inline constexpr float POTENTIAL_FLOOR = 1e-8f;
// MASKED_SCORE: the score of samples already in the result; finite on purpose.
inline constexpr float MASKED_SCORE = -std::numeric_limits<float>::max();

// potential[i] = base[i] + shift (one f32 addition): weighting and diversifying strategies.
struct ShiftedPotentials {
    const float* base;
    std::size_t count;
    float shift;

    std::size_t size() const { return count; }
    float at(std::size_t i) const { return base[i] + shift; }
    void fill(std::size_t begin, std::size_t end, float* out) const {
        for (std::size_t i = begin; i < end; ++i) out[i - begin] = base[i] + shift;
    }
};

// The whole potentials vector of a strategy (tests and single-element reads use this).
template <class Strategy>
std::vector<float> potentials(const Strategy& strategy) {
    const auto view = strategy.potentials_view();
    std::vector<float> out(view.size());
    view.fill(0, out.size(), out.data());
    return out;
}

}  // namespace sorvela
