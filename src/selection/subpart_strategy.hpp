#pragma once
// Subpart strategies: samples made of several objects, each with an embedding of its own,
// while the selection still chooses whole samples. An object-level strategy (`inner`,
// indexed by object) is lifted to samples through sample_to_subpart_indices:
//
// - potentials: the inner object potentials aggregated per sample, by their maximum in
//   the IEEE total order (similarity) or their mean in list order (typicality and
//   diversifying); a sample without objects gets 0.0;
// - inform_selected: every object of the sample is informed to the inner strategy;
// - stopping_condition_met: the candidate's mean object potential against the inner
//   threshold, with the inner running total added to both sides; a sample without
//   objects never stops the run.
//
// Every inner strategy's object potentials have the form base[o] + shift.

#include <cstdint>
#include <optional>
#include <vector>

#include "selection/diversifying_strategy.hpp"
#include "selection/potentials.hpp"
#include "runtime/rows.hpp"

namespace sorvela {

// Object-level strategy over fixed per-object scores (similarities or typicalities): the
// potential of object o is scores[o] + the sum of the scores of every object informed.
class ScoredObjectsStrategy {
public:
    ScoredObjectsStrategy(std::vector<float> scores, std::optional<float> stopping_threshold)
        : scores_(std::move(scores)), stopping_threshold_(stopping_threshold) {}

    std::size_t size() const { return scores_.size(); }
    const std::vector<float>& scores() const { return scores_; }
    float selected_sum() const { return selected_sum_; }
    std::optional<float> stopping_threshold() const { return stopping_threshold_; }
    ShiftedPotentials potentials_view() const { return {scores_.data(), scores_.size(), selected_sum_}; }
    void inform_selected(std::uint64_t object_index);
    // Informs an object held elsewhere by its score.
    void inform_score(float score) { selected_sum_ = selected_sum_ + score; }

private:
    std::vector<float> scores_;  // one per object
    std::optional<float> stopping_threshold_;
    float selected_sum_ = 0.0f;
};

using SimilarityStrategy = ScoredObjectsStrategy;
using TypicalityStrategy = ScoredObjectsStrategy;

// Per-sample aggregation of object potentials, block by block.
class SubpartPotentials {
public:
    SubpartPotentials(ShiftedPotentials objects, const IndexLists& samples, bool use_maximum)
        : objects_(objects), samples_(samples), use_maximum_(use_maximum) {}

    std::size_t size() const { return samples_.size(); }
    // The running total added to every object potential.
    float shift() const { return objects_.shift; }
    void fill(std::size_t begin, std::size_t end, float* out) const;
    // Mean object potential of one sample (0.0 for a sample without objects).
    float mean(std::size_t sample) const;

private:
    ShiftedPotentials objects_;
    const IndexLists& samples_;
    bool use_maximum_;
};

template <class Inner>
class SubpartStrategy {
public:
    SubpartStrategy(Inner inner, IndexLists sample_to_subpart_indices, float strength, bool use_maximum);

    float strength() const { return strength_; }
    std::size_t size() const { return samples_.size(); }

    // Panics (index out of bounds) when the mapping names an object the inner strategy
    // does not have.
    SubpartPotentials potentials_view() const;
    void inform_selected(std::uint64_t sample_index);
    bool stopping_condition_met(std::uint64_t candidate_index) const;

    const Inner& inner() const { return inner_; }
    Inner& inner() { return inner_; }
    // Sample i's objects (checked against the inner strategy).
    std::span<const std::uint64_t> objects(std::uint64_t sample_index) const;

private:
    Inner inner_;
    IndexLists samples_;  // sample -> object indices, as given
    float strength_;
    bool use_maximum_;
    std::optional<std::uint64_t> first_unknown_object_;  // in sample order, then list order
};

using SubpartDiversifyingStrategy = SubpartStrategy<DiversifyingStrategy>;
using SubpartSimilarityStrategy = SubpartStrategy<SimilarityStrategy>;
using SubpartTypicalityStrategy = SubpartStrategy<TypicalityStrategy>;

extern template class SubpartStrategy<DiversifyingStrategy>;
extern template class SubpartStrategy<ScoredObjectsStrategy>;

}  // namespace sorvela
