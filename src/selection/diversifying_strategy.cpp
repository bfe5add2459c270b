#include "selection/diversifying_strategy.hpp"

#include "runtime/panic.hpp"
#include "simd/fixed_dot.hpp"

namespace sorvela {

namespace {

// Below this width reading the rows exactly costs about as much as screening them.
constexpr std::size_t kScreenMinDim = 32;

// An exact row costs about four rows of the 8-bit copy: past this share of candidates
// the projection saves nothing over screening every row.
constexpr std::size_t kProjectionMaxShare = 4;

}  // namespace

DiversifyingStrategy::DiversifyingStrategy(Matrix embeddings, float strength,
                                           std::optional<float> stopping_condition_minimum_distance,
                                           const ProjectionOptions& projection)
    : calculator_(std::move(embeddings)),
      min_distances_(calculator_.size(), INITIAL_MIN_DISTANCE),
      strength_(strength) {
    if (calculator_.dim() >= kScreenMinDim) {
        projection_ = ProjectionScreen::build(calculator_, projection);
        if (!projection_) screen_.emplace(calculator_);
    }
    if (stopping_condition_minimum_distance) {
        const float t = *stopping_condition_minimum_distance;
        stopping_threshold_ = (0.5f * t) * t;
    }
}

float DiversifyingStrategy::selected_spread() const {
    // A lone selected sample still holds INITIAL_MIN_DISTANCE; keep it out of the sum.
    if (selected_.size() < 2) return 0.0f;
    float spread = -0.0f;
    for (const Informed& s : selected_) spread += informed_min_distance(s);
    return spread;
}

float DiversifyingStrategy::informed_min_distance(const Informed& informed) const {
    return informed.foreign ? foreign_[informed.at].min_distance : min_distances_[informed.at];
}

float DiversifyingStrategy::distance_to_informed(const float* x, float hx, const Informed& informed) const {
    if (informed.foreign) {
        const ForeignRow& f = foreign_[informed.at];
        return clamp_distance((hx - fixed_dot(x, f.row.data(), dim())) + f.half_norm);
    }
    const float* y = calculator_.embeddings().row(informed.at);
    return clamp_distance((hx - fixed_dot(x, y, dim())) + calculator_.half_squared_norms()[informed.at]);
}

const float* DiversifyingStrategy::row(std::uint64_t index) const {
    if (index >= size()) panic_index("selected_sample", index, size());
    return calculator_.embeddings().row(index);
}

void DiversifyingStrategy::inform_selected(std::uint64_t index) {
    if (index >= size()) panic_index("selected_sample", index, size());
    // The informed sample keeps its distance to the nearest *other* selected sample
    // rather than the zero distance to itself.
    const float own = min_distances_[index];
    if (selected_.empty()) {  // the first sample lowers every distance: nothing to screen
        lower_exactly(index);
    } else if (projection_ && projection_->screens_from(index) && (projection_pays_ || !screen_)) {
        lower_projected(index);
    } else if (screen_) {
        lower_screened(index);
    } else {
        lower_exactly(index);
    }
    // Foreign rows are lowered as the pick lowers every row.
    const Informed pick{false, index};
    for (ForeignRow& f : foreign_) {
        const float d = distance_to_informed(f.row.data(), f.half_norm, pick);
        if (f.min_distance > d) f.min_distance = d;
    }
    selected_.push_back(pick);
    min_distances_[index] = own;
    if (projection_) radii_[index] = projection_->radius(index, own);
}

void DiversifyingStrategy::inform_foreign(std::uint64_t shard, std::uint64_t index, const float* row) {
    const float half_norm = half_squared_norms(row, 1, dim())[0];
    std::size_t slot = 0;
    while (slot < foreign_.size() && (foreign_[slot].shard != shard || foreign_[slot].index != index)) ++slot;
    if (slot == foreign_.size()) {
        // A new row's distance to the nearest selected one, as every earlier pick lowered it.
        float own = INITIAL_MIN_DISTANCE;
        for (const Informed& s : selected_) {
            const float d = distance_to_informed(row, half_norm, s);
            if (own > d) own = d;
        }
        foreign_.push_back(ForeignRow{shard, index, std::vector<float>(row, row + dim()), half_norm, own});
    }
    // Through the 8-bit copy where the rows are wide enough (built at the first such pick
    // where the projection alone served), otherwise exactly.
    float* min_distances = min_distances_.data();
    if (!screen_ && dim() >= kScreenMinDim) screen_.emplace(calculator_);
    if (screen_) {
        screen_->lower_to_distances_to(calculator_, row, half_norm, min_distances);
    } else {
        calculator_.visit_distances_to_parallel(row, half_norm, [min_distances](std::size_t i, float d) {
            if (min_distances[i] > d) min_distances[i] = d;
        });
    }
    if (projection_) projection_->compute_radii(min_distances, radii_);
    const Informed pick{true, slot};
    for (std::size_t other = 0; other < foreign_.size(); ++other) {
        if (other == slot) continue;  // keeps its distance to the nearest *other* row
        ForeignRow& f = foreign_[other];
        const float d = distance_to_informed(f.row.data(), f.half_norm, pick);
        if (f.min_distance > d) f.min_distance = d;
    }
    selected_.push_back(pick);
}

void DiversifyingStrategy::lower_exactly(std::uint64_t index) {
    float* min_distances = min_distances_.data();
    calculator_.visit_distances_from_row_parallel(index, [min_distances](std::size_t i, float d) {
        if (min_distances[i] > d) min_distances[i] = d;
    });
    if (projection_) projection_->compute_radii(min_distances, radii_);
}

// Candidates past a quarter of the rows cost more than screening every row would. The
// 8-bit copy is built once such excess adds up to the rows themselves (early picks on
// rows the projection suits stay well below), and then serves the picks that follow a
// pick with too many candidates.
void DiversifyingStrategy::lower_projected(std::uint64_t index) {
    const std::size_t worthwhile = size() / kProjectionMaxShare;
    const std::size_t computed =
        projection_->lower_to_distances_from_row(calculator_, index, min_distances_.data(), radii_.data());
    projection_pays_ = computed <= worthwhile;
    if (!projection_pays_) excess_candidates_ += computed - worthwhile;
    if (!screen_ && excess_candidates_ > size()) screen_.emplace(calculator_);
}

void DiversifyingStrategy::lower_screened(std::uint64_t index) {
    if (projection_ && projection_->screens_from(index)) {
        projection_pays_ = projection_->count_candidates(index, radii_.data()) <= size() / kProjectionMaxShare;
    }
    screen_->lower_to_distances_from_row(calculator_, index, min_distances_.data());
    if (projection_) projection_->compute_radii(min_distances_.data(), radii_);
}

bool DiversifyingStrategy::stopping_condition_met(std::uint64_t candidate_index) const {
    if (candidate_index >= size()) panic_index("candidate_index", candidate_index, size());
    if (!stopping_threshold_) return false;
    const float spread = selected_spread();
    return (*stopping_threshold_ + spread) > (min_distances_[candidate_index] + spread);
}

}  // namespace sorvela
