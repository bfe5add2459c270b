#include "selection/combination_selection.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

#include "distance/panic.hpp"
#include "distance/parallel.hpp"
#include "selection/selection_kernels.hpp"
#include "scores/similarity.hpp"
#include "scores/typicality.hpp"

namespace sorvela {

namespace {

// Candidates are scored in blocks that stay in the first-level cache, and blocks are
// handed to the pool in chunks.
constexpr std::size_t kBlock = 2048;
constexpr std::size_t kChunk = 16 * kBlock;

using PotentialsView = std::variant<ShiftedPotentials, BalancingPotentials, SubpartPotentials>;

struct Term {
    PotentialsView view;
    float strength;
    std::size_t size;
    float scalar;  // the term itself when size == 1
};

template <class Tuple, class F>
void for_each_strategy(Tuple& kinds, F&& f) {
    std::apply([&](auto&... lists) { (..., [&](auto& list) { for (auto& s : list) f(s); }(lists)); }, kinds);
}

template <class S>
concept HasStoppingCondition = requires(const S& s, std::uint64_t c) { s.stopping_condition_met(c); };

// Length of the score vector after adding a term of length m to one of length len, by
// the broadcasting rules: equal lengths, or either side of length 1.
std::size_t broadcast(std::size_t len, std::size_t m) {
    if (m == len || m == 1) return len;
    if (len == 1) return m;
    panic("could not broadcast potentials of length " + std::to_string(m) + " to the score length " +
          std::to_string(len));
}

}  // namespace

void CombinationSelection::add_weighting_strategy(std::vector<float> weights, float strength) {
    std::get<kWeighting>(kinds_).emplace_back(std::move(weights), strength);
}

void CombinationSelection::add_diversifying_strategy(Matrix embeddings, float strength,
                                                     std::optional<float> stopping_condition_minimum_distance) {
    std::get<kDiversifying>(kinds_).emplace_back(std::move(embeddings), strength,
                                                                      stopping_condition_minimum_distance);
}

void CombinationSelection::add_balancing_strategy(Matrix class_distributions, std::vector<float> target,
                                                  float strength) {
    std::get<kBalancing>(kinds_).emplace_back(std::move(class_distributions), std::move(target), strength);
}

void CombinationSelection::add_subpart_diversifying_strategy(
    Matrix embeddings, IndexLists sample_to_subpart_indices, float strength,
    std::optional<float> stopping_condition_minimum_distance) {
    DiversifyingStrategy inner(std::move(embeddings), 1.0f, stopping_condition_minimum_distance);
    std::get<kSubpartDiversifying>(kinds_).emplace_back(
        std::move(inner), std::move(sample_to_subpart_indices), strength, false);
}

void CombinationSelection::add_subpart_similarity_strategy(const Matrix& key_embeddings, Matrix query_embeddings,
                                                           IndexLists sample_to_subpart_indices, float strength) {
    std::vector<float> similarities =
        similarity_scores(key_embeddings.values.data(), key_embeddings.rows, std::move(query_embeddings));
    std::get<kSubpartSimilarity>(kinds_).emplace_back(
        SimilarityStrategy(std::move(similarities), std::nullopt), std::move(sample_to_subpart_indices), strength,
        true);
}

void CombinationSelection::add_subpart_typicality_strategy(
    Matrix embeddings, IndexLists sample_to_subpart_indices, float strength,
    std::uint64_t num_nearest_neighbors, std::optional<float> stopping_condition_minimum_typicality) {
    std::vector<float> typicalities = Typicality(std::move(embeddings)).calculate_typicality(num_nearest_neighbors);
    std::get<kSubpartTypicality>(kinds_).emplace_back(
        TypicalityStrategy(std::move(typicalities), stopping_condition_minimum_typicality),
        std::move(sample_to_subpart_indices), strength, false);
}

void CombinationSelection::inform_selected(std::uint64_t index) {
    for_each_strategy(kinds_, [index](auto& strategy) { strategy.inform_selected(index); });
}

bool CombinationSelection::stopping_condition_met(std::uint64_t candidate) const {
    bool stop = false;
    for_each_strategy(kinds_, [&](const auto& strategy) {
        if constexpr (HasStoppingCondition<std::decay_t<decltype(strategy)>>) {
            if (!stop) stop = strategy.stopping_condition_met(candidate);
        }
    });
    return stop;
}

namespace {

// The best candidate of a range of the score vector.
struct RangeBest {
    float value = 0.0f;
    std::size_t index = 0;
    bool has_nan = false;
    bool empty = true;

    // Takes in the best of a range further on: only a strictly greater value wins, so
    // ties keep the lower index.
    void absorb(const RangeBest& later) {
        has_nan = has_nan || later.has_nan;
        if (!later.empty && (empty || later.value > value)) {
            value = later.value;
            index = later.index;
            empty = false;
        }
    }
};

// Scores candidates [begin, end) block by block: the terms in kind order, then the mask
// (`masked` is sorted), keeping the highest score and its lowest index.
RangeBest score_range(const std::vector<Term>& terms, const std::vector<std::uint64_t>& masked, std::size_t begin,
                      std::size_t end) {
    std::vector<float> acc(kBlock);
    std::vector<float> scratch(kBlock);
    RangeBest best;
    auto next_masked = std::lower_bound(masked.begin(), masked.end(), begin);
    for (std::size_t b = begin; b < end; b += kBlock) {
        const std::size_t n = std::min(kBlock, end - b);
        std::fill_n(acc.begin(), n, 0.0f);
        for (const Term& term : terms) {
            if (term.size == 1) {
                kernels::add_scalar(acc.data(), n, term.scalar);
            } else if (const auto* shifted = std::get_if<ShiftedPotentials>(&term.view)) {
                kernels::add_log_terms(acc.data(), shifted->base + b, shifted->shift, n, term.strength);
            } else {
                std::visit([&](const auto& v) { v.fill(b, b + n, scratch.data()); }, term.view);
                kernels::add_log_terms(acc.data(), scratch.data(), 0.0f, n, term.strength);
            }
        }
        for (; next_masked != masked.end() && *next_masked < b + n; ++next_masked) acc[*next_masked - b] = MASKED_SCORE;
        const kernels::BlockMax block = kernels::block_max(acc.data(), n);
        best.has_nan = best.has_nan || block.has_nan;
        if (best.empty || block.value > best.value) {
            best.value = block.value;
            best.index = b + kernels::find_first_equal(acc.data(), n, block.value);
            best.empty = false;
        }
    }
    return best;
}

}  // namespace

std::vector<std::uint64_t> CombinationSelection::select(std::span<const std::uint64_t> preselected_indices,
                                                        std::uint64_t n_total_samples,
                                                        std::uint64_t n_samples_to_select) {
    std::vector<std::uint64_t> result(preselected_indices.begin(), preselected_indices.end());
    for (std::uint64_t index : preselected_indices) inform_selected(index);

    if (n_total_samples >= (std::uint64_t{1} << 61)) {
        panic("capacity overflow: a score vector of " + std::to_string(n_total_samples) + " samples");
    }
    std::size_t score_len = static_cast<std::size_t>(n_total_samples);
    // Scores are computed block by block and never stored whole, but the address space for
    // them is claimed (untouched), so an impossible candidate count fails here with
    // bad_alloc instead of starting a pass over it.
    std::vector<float> score_space;
    score_space.reserve(score_len);
    std::vector<std::uint64_t> masked;  // the result's indices, sorted and unique
    bool first_step = true;

    std::vector<Term> terms;
    std::vector<RangeBest> chunk_best;
    std::uint64_t count = result.size();
    while (count < n_samples_to_select) {
        // Potentials of every strategy, in kind order, with the broadcasting of the score
        // vector against each in turn.
        terms.clear();
        for_each_strategy(kinds_, [&](const auto& strategy) {
            Term term{strategy.potentials_view(), strategy.strength(), 0, 0.0f};
            term.size = std::visit([](const auto& v) { return v.size(); }, term.view);
            if (term.size == 1) {
                float p = 0.0f;
                std::visit([&](const auto& v) { v.fill(0, 1, &p); }, term.view);
                term.scalar = kernels::log_term(p, term.strength);
            }
            score_len = broadcast(score_len, term.size);
            terms.push_back(std::move(term));
        });

        // Samples already in the result are masked. The score length is fixed from the
        // first step on, and every later index is a chosen candidate below it.
        if (first_step) {
            for (std::uint64_t index : result) check_bounds(index, score_len);
            masked = result;
            std::sort(masked.begin(), masked.end());
            masked.erase(std::unique(masked.begin(), masked.end()), masked.end());
            first_step = false;
        }
        if (score_len == 0) panic("cannot choose a sample: the score vector is empty");

        // Highest score, lowest index on ties; a NaN among the compared scores is an
        // error. Ranges are scored on the pool and merged in index order.
        const std::size_t chunks = (score_len + kChunk - 1) / kChunk;
        chunk_best.assign(chunks, RangeBest{});
        parallel::for_chunks(score_len, kChunk, [&](std::size_t begin, std::size_t end) {
            chunk_best[begin / kChunk] = score_range(terms, masked, begin, end);
        });
        RangeBest best;
        for (const RangeBest& chunk : chunk_best) best.absorb(chunk);
        if (score_len > 1 && best.has_nan) panic("cannot compare scores: a score is NaN");
        const std::uint64_t candidate = score_len == 1 ? 0 : best.index;

        ++count;
        if (stopping_condition_met(candidate)) return result;
        inform_selected(candidate);
        result.push_back(candidate);
        masked.insert(std::lower_bound(masked.begin(), masked.end(), candidate), candidate);
    }
    return result;
}

}  // namespace sorvela
