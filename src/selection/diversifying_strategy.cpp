#include "selection/diversifying_strategy.hpp"

#include <algorithm>

#include "runtime/panic.hpp"
#include "simd/fixed_dot.hpp"

namespace sorvela {

namespace {

// Below this width reading the rows exactly costs about as much as screening them.
constexpr std::size_t kScreenMinDim = 32;

// An exact row costs about four rows of the 8-bit copy: past this share of candidates
// the projection saves nothing over screening every row.
constexpr std::size_t kProjectionMaxShare = 4;

// Below this many rows a pass over them is cheap: every pick lowers them at once.
constexpr std::size_t kDeferMinRows = 512;
// Strengths past this could turn a potential's log term infinite, where the bound it
// gives would no longer order the scores.
constexpr float kDeferMaxStrength = 1e30f;

}  // namespace

DiversifyingStrategy::DiversifyingStrategy(Matrix embeddings, float strength,
                                           std::optional<float> stopping_condition_minimum_distance,
                                           const ProjectionOptions& projection, std::size_t deferred_picks)
    : calculator_(std::move(embeddings)),
      min_distances_(calculator_.size(), INITIAL_MIN_DISTANCE),
      strength_(strength) {
    if (calculator_.dim() >= kScreenMinDim) {
        projection_ = ProjectionScreen::build(calculator_, projection);
        if (!projection_) screen_.emplace(calculator_);
    }
    if (deferred_picks > 0 && screen_ && size() >= kDeferMinRows && strength > 0.0f &&
        strength <= kDeferMaxStrength) {
        deferred_picks_ = deferred_picks;
        stamps_.assign(size(), 0);
        is_selected_.assign(size(), 0);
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
    if (deferring()) {
        refine(index);
        if (!is_selected_[index]) {  // before the pass, which keeps the selected rows as they are
            is_selected_[index] = 1;
            selected_rows_.push_back(static_cast<std::uint32_t>(index));
        }
        wait_for_pass(Informed{false, index});
        stamps_[index] = selected_.size();
        return;
    }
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
    const Informed pick{false, index};
    lower_foreign_rows(pick);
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
    if (deferring()) {
        wait_for_pass(Informed{true, slot});
        return;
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
    lower_foreign_rows(pick);
    selected_.push_back(pick);
}

void DiversifyingStrategy::lower_foreign_rows(const Informed& pick) {
    for (std::size_t slot = 0; slot < foreign_.size(); ++slot) {
        if (pick.foreign && pick.at == slot) continue;  // keeps its distance to the nearest *other* row
        ForeignRow& f = foreign_[slot];
        const float d = distance_to_informed(f.row.data(), f.half_norm, pick);
        if (f.min_distance > d) f.min_distance = d;
    }
}

void DiversifyingStrategy::wait_for_pass(const Informed& pick) {
    selected_.push_back(pick);
    lower_selected_rows();
    lower_foreign_rows(pick);
    // The first pick lowers every row: no bound would hold it back.
    if (selected_.size() == 1 || selected_.size() - applied_ >= deferred_picks_) settle();
}

bool DiversifyingStrategy::refine(std::uint64_t i) const {
    if (!deferring() || i >= size()) return false;
    const std::size_t from = std::max<std::size_t>(applied_, stamps_[i]);
    if (from >= selected_.size()) return false;
    const float* x = calculator_.embeddings().row(i);
    const float h = calculator_.half_squared_norms()[i];
    float d = min_distances_[i];
    // A selected row is exact from its own pick on, so no pick here is row i's own.
    for (std::size_t k = from; k < selected_.size(); ++k) {
        const float e = distance_to_informed(x, h, selected_[k]);
        if (d > e) d = e;
    }
    min_distances_[i] = d;
    stamps_[i] = selected_.size();
    return true;
}

bool DiversifyingStrategy::settle() const {
    if (!deferring() || applied_ == selected_.size()) return false;
    std::vector<const float*> rows;
    std::vector<float> half_norms;
    for (std::size_t k = applied_; k < selected_.size(); ++k) {
        const Informed& s = selected_[k];
        if (s.foreign) {
            rows.push_back(foreign_[s.at].row.data());
            half_norms.push_back(foreign_[s.at].half_norm);
        } else {
            rows.push_back(calculator_.embeddings().row(s.at));
            half_norms.push_back(calculator_.half_squared_norms()[s.at]);
        }
    }
    // The selected rows are exact already, at their distance to the nearest *other* row,
    // and keep it also when the pass stops part way (an interrupt): the other rows then
    // hold bounds that are still no lower than their distances, and the picks still wait.
    std::vector<float> kept(selected_rows_.size());
    for (std::size_t t = 0; t < kept.size(); ++t) kept[t] = min_distances_[selected_rows_[t]];
    const auto restore = [&] {
        for (std::size_t t = 0; t < kept.size(); ++t) min_distances_[selected_rows_[t]] = kept[t];
    };
    try {
        screen_->lower_to_distances_to_many(calculator_, rows.data(), half_norms.data(), rows.size(),
                                            min_distances_.data());
    } catch (...) {
        restore();
        throw;
    }
    restore();
    applied_ = selected_.size();
    return true;
}

void DiversifyingStrategy::lower_selected_rows() {
    const Informed& pick = selected_.back();
    std::vector<std::uint32_t> rows;
    rows.reserve(selected_rows_.size());
    for (std::uint32_t r : selected_rows_) {
        if (pick.foreign || r != pick.at) rows.push_back(r);
    }
    std::vector<float> d(rows.size());
    if (pick.foreign) {
        const ForeignRow& f = foreign_[pick.at];
        calculator_.row_distances_to(f.row.data(), f.half_norm, rows.data(), rows.size(), d.data());
    } else {
        calculator_.row_distances(pick.at, rows.data(), rows.size(), d.data());
    }
    for (std::size_t t = 0; t < rows.size(); ++t) {
        if (min_distances_[rows[t]] > d[t]) min_distances_[rows[t]] = d[t];
        stamps_[rows[t]] = selected_.size();
    }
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
    refine(candidate_index);
    const float spread = selected_spread();
    return (*stopping_threshold_ + spread) > (min_distances_[candidate_index] + spread);
}

}  // namespace sorvela
