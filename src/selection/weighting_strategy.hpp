#pragma once
// WeightingStrategy: favours samples by a base weight per sample. The potential of
// sample i is weights[i] + (sum of the weights of every sample informed so far): the
// total weight the selection would have with i added.

#include <cstdint>
#include <vector>

#include "selection/potentials.hpp"

namespace sorvela {

class WeightingStrategy {
public:
    WeightingStrategy(std::vector<float> weights, float strength)
        : weights_(std::move(weights)), strength_(strength) {}

    float strength() const { return strength_; }
    std::size_t size() const { return weights_.size(); }

    ShiftedPotentials potentials_view() const {
        return {weights_.data(), weights_.size(), selected_weight_sum_};
    }
    void inform_selected(std::uint64_t index);
    float weight(std::uint64_t index) const;
    // Informs a sample held elsewhere by its weight.
    void inform_weight(float weight) { selected_weight_sum_ = weight + selected_weight_sum_; }

private:
    std::vector<float> weights_;  // n_w, as given
    float selected_weight_sum_ = 0.0f;
    float strength_;
};

}  // namespace sorvela
