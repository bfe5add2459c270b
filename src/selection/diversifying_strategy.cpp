#include "selection/diversifying_strategy.hpp"

#include "distance/panic.hpp"

namespace sorvela {

namespace {

// Below this width reading the rows exactly costs about as much as screening them.
constexpr std::size_t kScreenMinDim = 32;

}  // namespace

DiversifyingStrategy::DiversifyingStrategy(Matrix embeddings, float strength,
                                           std::optional<float> stopping_condition_minimum_distance)
    : calculator_(std::move(embeddings)),
      min_distances_(calculator_.size(), INITIAL_MIN_DISTANCE),
      strength_(strength) {
    if (calculator_.dim() >= kScreenMinDim) screen_.emplace(calculator_);
    if (stopping_condition_minimum_distance) {
        const float t = *stopping_condition_minimum_distance;
        stopping_threshold_ = (0.5f * t) * t;
    }
}

float DiversifyingStrategy::selected_spread() const {
    // A lone selected sample still holds INITIAL_MIN_DISTANCE; keep it out of the sum.
    if (selected_indices_.size() < 2) return 0.0f;
    float spread = -0.0f;
    for (std::uint64_t s : selected_indices_) spread += min_distances_[s];
    return spread;
}

void DiversifyingStrategy::inform_selected(std::uint64_t index) {
    if (index >= size()) panic_index("selected_sample", index, size());
    // The informed sample keeps its distance to the nearest *other* selected sample
    // rather than the zero distance to itself.
    const float own = min_distances_[index];
    float* min_distances = min_distances_.data();
    if (screen_ && !selected_indices_.empty()) {
        screen_->lower_to_distances_from_row(calculator_, index, min_distances);
    } else {  // the first sample lowers every distance: nothing to screen
        calculator_.visit_distances_from_row_parallel(index, [min_distances](std::size_t i, float d) {
            if (min_distances[i] > d) min_distances[i] = d;
        });
    }
    selected_indices_.push_back(index);
    min_distances_[index] = own;
}

bool DiversifyingStrategy::stopping_condition_met(std::uint64_t candidate_index) const {
    if (candidate_index >= size()) panic_index("candidate_index", candidate_index, size());
    if (!stopping_threshold_) return false;
    const float spread = selected_spread();
    return (*stopping_threshold_ + spread) > (min_distances_[candidate_index] + spread);
}

}  // namespace sorvela
