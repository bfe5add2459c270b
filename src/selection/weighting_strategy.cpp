#include "selection/weighting_strategy.hpp"

#include "runtime/panic.hpp"

namespace sorvela {

void WeightingStrategy::inform_selected(std::uint64_t index) {
    if (index >= weights_.size()) panic_index("selected_sample", index, weights_.size());
    selected_weight_sum_ = weights_[index] + selected_weight_sum_;
}

}  // namespace sorvela
