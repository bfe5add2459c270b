#pragma once
// CombinationSelection: the greedy loop that turns any number of scoring strategies into
// one ordered list of chosen sample indices.
//
// Strategies come in a closed set of kinds, held in one list per kind. The order of the
// kinds is part of the behaviour: it fixes the order of the floating-point summation of
// the scores, of the stopping checks and of informing.
//
// Every strategy kind offers the same operations: strength(), potentials_view() (its
// potentials for the current state, one per candidate), inform_selected(index), and, for
// the kinds with a stopping condition, stopping_condition_met(candidate).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "selection/balancing_strategy.hpp"
#include "selection/diversifying_strategy.hpp"
#include "runtime/rows.hpp"
#include "selection/subpart_strategy.hpp"
#include "selection/weighting_strategy.hpp"

namespace sorvela {

// Adds index to the sorted, repeat-free list of masked samples.
void add_to_mask(std::vector<std::uint64_t>& masked, std::uint64_t index);

class CombinationSelection {
public:
    // The adders take checked arguments: matrices of one width, a target with one value
    // per class, keys as wide as the queries and neither empty, at least two typicality
    // embeddings and a positive neighbour count. Object indices of the subpart mappings
    // are checked when they are used (typicality: by the caller, before adding).
    void add_weighting_strategy(std::vector<float> weights, float strength);
    void add_diversifying_strategy(Matrix embeddings, float strength,
                                   std::optional<float> stopping_condition_minimum_distance);
    void add_balancing_strategy(Matrix class_distributions, std::vector<float> target, float strength);
    void add_subpart_diversifying_strategy(Matrix embeddings, IndexLists sample_to_subpart_indices,
                                           float strength,
                                           std::optional<float> stopping_condition_minimum_distance);
    void add_subpart_similarity_strategy(const Matrix& key_embeddings, Matrix query_embeddings,
                                         IndexLists sample_to_subpart_indices, float strength);
    void add_subpart_typicality_strategy(Matrix embeddings, IndexLists sample_to_subpart_indices,
                                         float strength, std::uint64_t num_nearest_neighbors,
                                         std::optional<float> stopping_condition_minimum_typicality);

    // The similarity and typicality strategies from their object scores (computed over
    // every object, wherever the objects are held).
    void add_subpart_similarity_scores(std::vector<float> similarities, IndexLists sample_to_subpart_indices,
                                       float strength);
    void add_subpart_typicality_scores(std::vector<float> typicalities, IndexLists sample_to_subpart_indices,
                                       float strength, std::optional<float> stopping_condition_minimum_typicality);

    // Preselected indices head the result and are informed first; then one candidate per
    // step until the result holds n_samples_to_select indices or a stopping condition
    // fires. Strategy state carries over to later runs. After informing, a candidate
    // count of 2^61 or more panics, and counts whose scores or result could not fit into
    // memory throw std::bad_alloc before the first step.
    std::vector<std::uint64_t> select(std::span<const std::uint64_t> preselected_indices,
                                      std::uint64_t n_total_samples, std::uint64_t n_samples_to_select);

    // A selection over rows held in shards: each shard's CombinationSelection holds its own
    // rows, with the same strategies added in the same order, and a step is a proposal from
    // every shard, the best of them taken by its shard and its record taken by the others.
    // Every shard's state is then the state the whole selection would have on its rows.
    struct Proposal {
        float score = 0.0f;
        std::uint64_t index = 0;  // the shard's row
        bool has_nan = false;     // a NaN among the shard's scores
        bool empty = true;        // no rows
        bool stops = false;       // the candidate meets a stopping condition
    };
    // The best of the first `rows` candidates, as a step scores them, the `masked` ones
    // (sorted, below `rows`) at MASKED_SCORE; ties go to the lowest index.
    Proposal propose(std::size_t rows, const std::vector<std::uint64_t>& masked) const;
    // Informs every strategy of one of its own samples.
    void take(std::uint64_t index) { inform_selected(index); }
    // What every strategy needs to take one of this shard's samples elsewhere: the bytes
    // that take_record reads, with the shard's number.
    std::vector<std::byte> sample_record(std::uint64_t shard, std::uint64_t index) const;
    // Informs every strategy of a sample held on another shard; throws
    // std::invalid_argument for a record that another set of strategies wrote.
    void take_record(std::span<const std::byte> record);

private:
    void inform_selected(std::uint64_t index);
    bool stopping_condition_met(std::uint64_t candidate) const;

    // Kind order: weighting, diversifying, balancing, subpart diversifying, subpart
    // similarity, subpart typicality.
    enum Kind : std::size_t {
        kWeighting, kDiversifying, kBalancing, kSubpartDiversifying, kSubpartSimilarity, kSubpartTypicality
    };
    std::tuple<std::vector<WeightingStrategy>, std::vector<DiversifyingStrategy>,
               std::vector<BalancingStrategy>, std::vector<SubpartDiversifyingStrategy>,
               std::vector<SubpartSimilarityStrategy>, std::vector<SubpartTypicalityStrategy>>
        kinds_;
    // Steps left that score every block of candidates without bounding it first, after a
    // step whose bounds ruled out little. Only the speed of a step depends on it.
    mutable std::size_t unbounded_steps_ = 0;
};

}  // namespace sorvela
