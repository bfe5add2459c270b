/*
 * Both methods send an index at or past the end to panic_index; informing a valid one adds its
 * weight to the running sum.
 */
#include "selection/weighting_strategy.hpp"

#include "runtime/panic.hpp"

namespace sorvela {

void WeightingStrategy::inform_selected(std::uint64_t index) {
    if (index >= weights_.size()) panic_index("selected_sample", index, weights_.size());
    inform_weight(weights_[index]);
}

float WeightingStrategy::weight(std::uint64_t index) const {
    if (index >= weights_.size()) panic_index("selected_sample", index, weights_.size());
    return weights_[index];
}

}  // namespace sorvela
