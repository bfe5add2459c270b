#include "selection/combination_selection.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "runtime/interrupt.hpp"
#include "runtime/panic.hpp"
#include "runtime/parallel.hpp"
#include "runtime/progress.hpp"
#include "selection/selection_kernels.hpp"
#include "scores/similarity.hpp"
#include "scores/typicality.hpp"

namespace sorvela {

namespace {

// Candidates are scored in blocks that stay in the first-level cache, and blocks are
// handed to the pool in chunks.
constexpr std::size_t kCandidatesPerBlock = 2048;
constexpr std::size_t kChunk = 16 * kCandidatesPerBlock;

// Diversifying picks that may wait for one pass over the rows, and the candidates a step
// refines one by one before it takes every waiting pick in.
constexpr std::size_t kDeferredPicks = 512;
constexpr std::size_t kRefinesPerStep = 128;
// Steps that score every block without bounds after a step whose bounds ruled out little.
constexpr std::size_t kUnboundedSteps = 15;

using PotentialsView = std::variant<ShiftedPotentials, BalancingPotentials, SubpartPotentials>;

struct Term {
    PotentialsView view;
    float strength;
    std::size_t size;
    float scalar;  // the term itself when size == 1
};

// f(list) for each kind's list, in kind order; f(strategy) for every strategy in that order.
template <class Tuple, class F>
void for_each_list(Tuple& kinds, F&& f) {
    std::apply([&](auto&... lists) { (..., f(lists)); }, kinds);
}

template <class Tuple, class F>
void for_each_strategy(Tuple& kinds, F&& f) {
    for_each_list(kinds, [&](auto& list) { for (auto& s : list) f(s); });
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
    std::get<kDiversifying>(kinds_).emplace_back(std::move(embeddings), strength, stopping_condition_minimum_distance,
                                                 ProjectionOptions{}, kDeferredPicks);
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
    add_subpart_similarity_scores(
        similarity_scores(key_embeddings.values.data(), key_embeddings.rows, std::move(query_embeddings)),
        std::move(sample_to_subpart_indices), strength);
}

void CombinationSelection::add_subpart_similarity_scores(std::vector<float> similarities,
                                                         IndexLists sample_to_subpart_indices, float strength) {
    std::get<kSubpartSimilarity>(kinds_).emplace_back(
        SimilarityStrategy(std::move(similarities), std::nullopt), std::move(sample_to_subpart_indices), strength,
        true);
}

void CombinationSelection::add_subpart_typicality_strategy(
    Matrix embeddings, IndexLists sample_to_subpart_indices, float strength,
    std::uint64_t num_nearest_neighbors, std::optional<float> stopping_condition_minimum_typicality) {
    add_subpart_typicality_scores(Typicality(std::move(embeddings)).calculate_typicality(num_nearest_neighbors),
                                  std::move(sample_to_subpart_indices), strength,
                                  stopping_condition_minimum_typicality);
}

void CombinationSelection::add_subpart_typicality_scores(std::vector<float> typicalities,
                                                         IndexLists sample_to_subpart_indices, float strength,
                                                         std::optional<float> stopping_condition_minimum_typicality) {
    std::get<kSubpartTypicality>(kinds_).emplace_back(
        TypicalityStrategy(std::move(typicalities), stopping_condition_minimum_typicality),
        std::move(sample_to_subpart_indices), strength, false);
}

void CombinationSelection::inform_selected(std::uint64_t index) {
    // An interrupt waits until every strategy has taken the pick in: none holds half of one.
    const interrupt::Deferred whole_pick;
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

// The size limit of a run. A step does the work of a score vector of 4 bytes per
// candidate, and the result holds 8 bytes per pick: a candidate count whose score vector
// could not even be indexed in bytes panics, and a count that could not fit into the
// machine's memory (or a result that could not) fails as out of memory at once, before
// a pass that could never finish starts.
void check_size_limit(std::uint64_t n_total_samples, std::uint64_t n_samples_to_select) {
    if (n_total_samples >= (std::uint64_t{1} << 61)) {
        panic("capacity overflow: a score vector of " + std::to_string(n_total_samples) + " samples");
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return;
    const std::uint64_t memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    if (n_total_samples > memory / sizeof(float) || n_samples_to_select > memory / sizeof(std::uint64_t)) {
        throw std::bad_alloc();
    }
}

// The potentials a step scores: bounds from above where a strategy offers them (refined
// by best_of below), otherwise the potentials themselves.
template <class Strategy>
auto scoring_view(const Strategy& strategy) {
    if constexpr (requires { strategy.bounding_potentials_view(); }) {
        return strategy.bounding_potentials_view();
    } else {
        return strategy.potentials_view();
    }
}

// The potentials of every strategy as terms of the score, in kind order, each taken as
// strength * ln(max(potential, POTENTIAL_FLOOR)). Returns the score length after
// broadcasting score_len against every term in turn.
template <class Kinds>
std::size_t build_terms(const Kinds& kinds, std::size_t score_len, std::vector<Term>& terms) {
    terms.clear();
    for_each_strategy(kinds, [&](const auto& strategy) {
        Term term{scoring_view(strategy), strategy.strength(), 0, 0.0f};
        term.size = std::visit([](const auto& v) { return v.size(); }, term.view);
        if (term.size == 1) {
            float p = 0.0f;
            std::visit([&](const auto& v) { v.fill(0, 1, &p); }, term.view);
            term.scalar = kernels::log_term(p, term.strength);
        }
        score_len = broadcast(score_len, term.size);
        terms.push_back(std::move(term));
    });
    return score_len;
}

// The samples the score masks: the result's indices, sorted and without repeats, so a
// step walks each masked sample once however often it was picked.
std::vector<std::uint64_t> mask_of(std::span<const std::uint64_t> result, std::size_t score_len) {
    for (std::uint64_t index : result) check_bounds(index, score_len);
    std::vector<std::uint64_t> masked(result.begin(), result.end());
    std::sort(masked.begin(), masked.end());
    masked.erase(std::unique(masked.begin(), masked.end()), masked.end());
    return masked;
}


// The best candidate of a range of the score vector.
// A block's entry may also stand for a block not scored yet: `value` then bounds every
// score of the block from above and `index` is the block's first candidate, so no
// candidate of the block beats the entry under the tie rule.
struct RangeBest {
    float value = 0.0f;
    std::size_t index = 0;
    bool has_nan = false;
    bool empty = true;
    bool bound = false;

    // The tie rule: a value found further on replaces the best only when it is strictly
    // greater, so ties keep the lowest index.
    bool beaten_by(float later) const { return empty || later > value; }

    void take(float later, std::size_t at) {
        value = later;
        index = at;
        empty = false;
    }

    // Takes in the best of a range further on.
    void absorb(const RangeBest& later) {
        has_nan = has_nan || later.has_nan;
        if (!later.empty && beaten_by(later.value)) {
            take(later.value, later.index);
            bound = later.bound;
        }
    }
};

// Scores candidates [b, b + n) into acc: the terms in kind order, then the mask
// (`masked` is sorted); scratch holds n floats.
void score_range(const std::vector<Term>& terms, const std::vector<std::uint64_t>& masked, std::size_t b,
                 std::size_t n, float* acc, float* scratch) {
    std::fill_n(acc, n, 0.0f);
    for (const Term& term : terms) {
        if (term.size == 1) {
            kernels::add_scalar(acc, n, term.scalar);
        } else if (const auto* shifted = std::get_if<ShiftedPotentials>(&term.view)) {
            kernels::add_log_terms(acc, shifted->base + b, shifted->shift, n, term.strength);
        } else {
            std::visit([&](const auto& v) { v.fill(b, b + n, scratch); }, term.view);
            kernels::add_log_terms(acc, scratch, 0.0f, n, term.strength);
        }
    }
    for (auto at = std::lower_bound(masked.begin(), masked.end(), b); at != masked.end() && *at < b + n; ++at) {
        acc[*at - b] = MASKED_SCORE;
    }
}

// The highest of the scores of candidates [b, b + n), at its lowest index.
RangeBest best_score(const float* acc, std::size_t b, std::size_t n) {
    const kernels::BlockMax block = kernels::block_max(acc, n);
    RangeBest best;
    best.has_nan = block.has_nan;
    best.take(block.value, b + kernels::find_first_equal(acc, n, block.value));
    return best;
}

// Scores the block of candidates [b, b + n) into acc (scratch holds n floats): its best.
RangeBest score_block(const std::vector<Term>& terms, const std::vector<std::uint64_t>& masked, std::size_t b,
                      std::size_t n, float* acc, float* scratch) {
    score_range(terms, masked, b, n, acc, scratch);
    return best_score(acc, b, n);
}

// Scores candidates [begin, end) (begin on a block boundary) block by block, keeping each
// block's highest score and its lowest index in block_best[block number].
void score_blocks(const std::vector<Term>& terms, const std::vector<std::uint64_t>& masked, std::size_t begin,
                  std::size_t end, RangeBest* block_best) {
    std::vector<float> acc(kCandidatesPerBlock);
    std::vector<float> scratch(kCandidatesPerBlock);
    for (std::size_t b = begin; b < end; b += kCandidatesPerBlock) {
        const std::size_t n = std::min(kCandidatesPerBlock, end - b);
        block_best[b / kCandidatesPerBlock] = score_block(terms, masked, b, n, acc.data(), scratch.data());
    }
}

// The blocks a step scores, with their scores: a candidate made exact is then scored
// again alone (the same operations on its potentials as in its block).
class ScoredBlocks {
public:
    ScoredBlocks(const std::vector<Term>& terms, const std::vector<std::uint64_t>& masked, std::size_t score_len,
                 std::vector<RangeBest>& block_best)
        : terms_(terms),
          masked_(masked),
          score_len_(score_len),
          block_best_(block_best),
          slot_(block_best.size(), kNone) {}

    // Scores the blocks numbered in `numbers` (each once), on the pool when there are several.
    void score(const std::vector<std::size_t>& numbers) {
        for (std::size_t number : numbers) {
            if (slot_[number] != kNone) continue;
            const std::size_t b = number * kCandidatesPerBlock;
            slot_[number] = blocks_.size();
            blocks_.push_back(std::vector<float>(std::min(kCandidatesPerBlock, score_len_ - b)));
        }
        parallel::for_each_index(numbers.size(), 1, [&](std::size_t t) {
            const std::size_t number = numbers[t];
            std::vector<float>& scores = blocks_[slot_[number]];
            std::vector<float> scratch(scores.size());
            block_best_[number] =
                score_block(terms_, masked_, number * kCandidatesPerBlock, scores.size(), scores.data(), scratch.data());
        });
    }

    // Scores candidate i again, in its block as scored before (or its whole block).
    void rescore(std::size_t i) {
        const std::size_t number = i / kCandidatesPerBlock;
        if (slot_[number] == kNone) return score({number});
        const std::size_t b = number * kCandidatesPerBlock;
        std::vector<float>& scores = blocks_[slot_[number]];
        float scratch;
        score_range(terms_, masked_, i, 1, &scores[i - b], &scratch);
        block_best_[number] = best_score(scores.data(), b, scores.size());
    }

    // Drops the kept scores (every block was scored again).
    void forget() {
        blocks_.clear();
        std::fill(slot_.begin(), slot_.end(), kNone);
    }

    // The blocks scored since the last forget().
    std::size_t count() const { return blocks_.size(); }

private:
    static constexpr std::size_t kNone = ~std::size_t{0};

    const std::vector<Term>& terms_;
    const std::vector<std::uint64_t>& masked_;
    std::size_t score_len_;
    std::vector<RangeBest>& block_best_;
    std::vector<std::vector<float>> blocks_;  // the scores of each scored block
    std::vector<std::size_t> slot_;           // a block's place in blocks_, or kNone
};

// Whether every term is a constant or a shifted potential, whose block bounds
// bound_blocks takes.
bool boundable(const std::vector<Term>& terms) {
    return std::all_of(terms.begin(), terms.end(), [](const Term& term) {
        return term.size == 1 || std::holds_alternative<ShiftedPotentials>(term.view);
    });
}

// The extremes of a term's clamped potentials over the unmasked candidates of [b, b + n).
kernels::Extremes unmasked_extremes(const ShiftedPotentials& view, const std::vector<std::uint64_t>& masked,
                                    std::size_t b, std::size_t n) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    kernels::Extremes out{inf, -inf};
    const auto absorb = [&](std::size_t from, std::size_t to) {
        const kernels::Extremes e = kernels::clamped_extremes(view.base + from, view.shift, to - from);
        out.low = std::min(out.low, e.low);
        out.high = std::max(out.high, e.high);
    };
    std::size_t from = b;
    for (auto at = std::lower_bound(masked.begin(), masked.end(), b); at != masked.end() && *at < b + n; ++at) {
        absorb(from, *at);
        from = *at + 1;
    }
    absorb(from, b + n);
    return out;
}

// Like score_blocks, but a block whose scores a finite bound covers keeps that bound in
// place of its best. Every score grows with each of its terms (the shift, the floor, the
// logarithm, which is non-decreasing over every float from the floor up, a product with
// the strength and a sum are rounded monotonically), so the terms of each candidate's
// clamped potential are at most those of the block's largest (for a negative strength,
// smallest) and its score at most the bound: the same operations on those potentials.
// A masked candidate's score, the lowest finite float, is below any finite bound. With
// the bound finite, no term is infinite or NaN, so no score of the block is NaN.
void bound_blocks(const std::vector<Term>& terms, const std::vector<std::uint64_t>& masked, std::size_t begin,
                  std::size_t end, RangeBest* block_best) {
    for (std::size_t b = begin; b < end; b += kCandidatesPerBlock) {
        const std::size_t n = std::min(kCandidatesPerBlock, end - b);
        float bound = 0.0f;
        for (const Term& term : terms) {
            if (term.size == 1) {
                bound = bound + term.scalar;
                continue;
            }
            const kernels::Extremes e = unmasked_extremes(std::get<ShiftedPotentials>(term.view), masked, b, n);
            bound = bound + kernels::log_term(term.strength >= 0.0f ? e.high : e.low, term.strength);
        }
        if (std::isfinite(bound)) {
            RangeBest entry;
            entry.take(bound, b);
            entry.bound = true;
            block_best[b / kCandidatesPerBlock] = entry;
        } else {
            score_blocks(terms, masked, b, b + n, block_best);
        }
    }
}

// The best of every block of candidates, scored on the pool, or (with `bound`) a bound of
// its scores where the terms offer one; merged in index order they give the highest score,
// lowest index on ties.
void scan(const std::vector<Term>& terms, const std::vector<std::uint64_t>& masked, std::size_t score_len,
          bool bound, std::vector<RangeBest>& block_best) {
    block_best.assign((score_len + kCandidatesPerBlock - 1) / kCandidatesPerBlock, RangeBest{});
    const bool bounds = bound && boundable(terms);
    parallel::for_chunks(score_len, kChunk, [&](std::size_t begin, std::size_t end) {
        if (bounds) {
            bound_blocks(terms, masked, begin, end, block_best.data());
        } else {
            score_blocks(terms, masked, begin, end, block_best.data());
        }
    });
}

// The best of the blocks' entries, scoring the blocks that stand as bounds until the best
// is a scored one: then no candidate of a block still unscored can beat it. The blocks
// whose bounds lie above the best score so far are scored highest bound first, one in the
// first round and twice as many each round after (on the pool), so a step scores at most
// about twice the blocks it needs, and where the bounds rule out little it costs about
// what scoring every block at once would.
RangeBest merged(const std::vector<RangeBest>& block_best, ScoredBlocks& scored) {
    std::vector<std::size_t> open;
    for (std::size_t round = 1;; round *= 2) {
        RangeBest best, best_scored;
        for (const RangeBest& block : block_best) {
            best.absorb(block);
            if (!block.bound) best_scored.absorb(block);
        }
        if (!best.bound) return best;
        open.clear();
        for (std::size_t number = 0; number < block_best.size(); ++number) {
            const RangeBest& block = block_best[number];
            if (block.bound && (best_scored.empty || block.value >= best_scored.value)) open.push_back(number);
        }
        // Highest bound first, the lower block number on ties (the best's own block first).
        const auto higher = [&](std::size_t a, std::size_t b) {
            const float va = block_best[a].value, vb = block_best[b].value;
            return va > vb || (va == vb && a < b);
        };
        const std::size_t take = std::min(round, open.size());
        std::partial_sort(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(take), open.end(), higher);
        open.resize(take);
        scored.score(open);
    }
}

// The highest score as scan finds it, from exact potentials. Scores from potentials that
// bound the exact ones from above bound the exact scores from above (every step of a
// score only grows with a potential: the shift, the floor, the log, a positive strength,
// the sum), and NaN where the exact ones are. So the best bound is the best score once its
// own candidate is exact: every other candidate's exact score is at most its bound, which
// is below, or equal at a higher index. Until then that candidate is refined and scored
// again (no other score moves); after many such rounds every potential is made exact and
// every block scored again. Where a step's bounds left nearly every block to be scored,
// the next kUnboundedSteps steps score every block at once (`unbounded_steps` counts them
// down).
template <class Kinds>
RangeBest best_of(const Kinds& kinds, const std::vector<Term>& terms, const std::vector<std::uint64_t>& masked,
                  std::size_t score_len, std::size_t& unbounded_steps) {
    const bool bound = unbounded_steps == 0;
    if (!bound) --unbounded_steps;
    std::vector<RangeBest> block_best;
    scan(terms, masked, score_len, bound, block_best);
    ScoredBlocks scored(terms, masked, score_len, block_best);
    RangeBest best = merged(block_best, scored);
    for (std::size_t round = 0; !best.has_nan && !best.empty; ++round) {
        bool refined = false;
        const bool settling = round >= kRefinesPerStep;
        for (const DiversifyingStrategy& s : std::get<std::vector<DiversifyingStrategy>>(kinds)) {
            refined = (settling ? s.settle() : s.refine(best.index)) || refined;
        }
        if (!refined) break;
        if (settling) {
            scan(terms, masked, score_len, bound, block_best);
            scored.forget();
        } else {
            scored.rescore(best.index);
        }
        best = merged(block_best, scored);
    }
    if (8 * scored.count() > 7 * block_best.size()) unbounded_steps = kUnboundedSteps;
    return best;
}

// The best candidate; a NaN among the compared scores panics. A single candidate is
// chosen without any comparison.
template <class Kinds>
std::uint64_t best_candidate(const Kinds& kinds, const std::vector<Term>& terms,
                             const std::vector<std::uint64_t>& masked, std::size_t score_len,
                             std::size_t& unbounded_steps) {
    if (score_len == 0) panic("cannot choose a sample: the score vector is empty");
    if (score_len == 1) return 0;
    const RangeBest best = best_of(kinds, terms, masked, score_len, unbounded_steps);
    if (best.has_nan) panic("cannot compare scores: a score is NaN");
    return best.index;
}

// A sample's record: plain values one after the other, in the byte order of the machine
// (every shard of a selection runs on the same kind of machine as its driver).
class RecordWriter {
public:
    template <class T>
    void put(const T& value) {
        put_array(&value, 1);
    }
    template <class T>
    void put_array(const T* values, std::size_t count) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + count * sizeof(T));
        if (count > 0) std::memcpy(bytes_.data() + at, values, count * sizeof(T));
    }
    std::vector<std::byte> take() { return std::move(bytes_); }

private:
    std::vector<std::byte> bytes_;
};

class RecordReader {
public:
    explicit RecordReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

    template <class T>
    T get() {
        T value;
        std::memcpy(&value, claim(sizeof(T)), sizeof(T));
        return value;
    }
    // `count` floats in place (copied out, the record need not be aligned).
    std::vector<float> floats(std::uint64_t count) {
        if (count > (bytes_.size() - at_) / sizeof(float)) mismatch();
        std::vector<float> out(count);
        if (count > 0) std::memcpy(out.data(), claim(count * sizeof(float)), count * sizeof(float));
        return out;
    }
    // Reads a length and checks it against what this shard's strategy holds.
    void expect(std::uint64_t wanted) {
        if (get<std::uint64_t>() != wanted) mismatch();
    }
    void finish() const {
        if (at_ != bytes_.size()) mismatch();
    }
    [[noreturn]] static void mismatch() {
        throw std::invalid_argument("the sample record does not fit this shard's strategies");
    }

private:
    const std::byte* claim(std::size_t n) {
        if (n > bytes_.size() - at_) mismatch();
        const std::byte* p = bytes_.data() + at_;
        at_ += n;
        return p;
    }
    std::span<const std::byte> bytes_;
    std::size_t at_ = 0;
};

constexpr std::uint64_t kRecordTag = 0x31434552564f53ULL;  // "SOVREC1"

// One strategy's part of a sample record, and how a shard takes it.
void write_part(RecordWriter& w, const WeightingStrategy& s, std::uint64_t index) { w.put(s.weight(index)); }

void write_part(RecordWriter& w, const DiversifyingStrategy& s, std::uint64_t index) {
    w.put<std::uint64_t>(s.dim());
    w.put_array(s.row(index), s.dim());
}

void write_part(RecordWriter& w, const BalancingStrategy& s, std::uint64_t index) {
    const std::vector<float> distribution = s.distribution(index);
    w.put<std::uint64_t>(distribution.size());
    w.put_array(distribution.data(), distribution.size());
}

void write_part(RecordWriter& w, const SubpartDiversifyingStrategy& s, std::uint64_t index) {
    const auto objects = s.objects(index);
    w.put<std::uint64_t>(objects.size());
    if (objects.empty()) return;  // a shard without objects may not know their width
    w.put<std::uint64_t>(s.inner().dim());
    for (std::uint64_t o : objects) {
        w.put(o);
        w.put_array(s.inner().row(o), s.inner().dim());
    }
}

void write_part(RecordWriter& w, const SubpartStrategy<ScoredObjectsStrategy>& s, std::uint64_t index) {
    const auto objects = s.objects(index);
    w.put<std::uint64_t>(objects.size());
    for (std::uint64_t o : objects) w.put(s.inner().scores()[o]);
}

// A sample of `shard` (its index there) read from its record; with `apply` false only
// checked.
struct RecordSample {
    std::uint64_t shard;
    std::uint64_t index;
    bool apply;
};

void read_part(RecordReader& r, const RecordSample& at, WeightingStrategy& s) {
    const auto weight = r.get<float>();
    if (at.apply) s.inform_weight(weight);
}

void read_part(RecordReader& r, const RecordSample& at, DiversifyingStrategy& s) {
    r.expect(s.dim());
    const std::vector<float> row = r.floats(s.dim());
    if (at.apply) s.inform_foreign(at.shard, at.index, row.data());
}

void read_part(RecordReader& r, const RecordSample& at, BalancingStrategy& s) {
    r.expect(s.classes());
    const std::vector<float> distribution = r.floats(s.classes());
    if (at.apply) s.inform_distribution(distribution.data());
}

void read_part(RecordReader& r, const RecordSample& at, SubpartDiversifyingStrategy& s) {
    const auto m = r.get<std::uint64_t>();
    if (m == 0) return;
    r.expect(s.inner().dim());
    for (std::uint64_t t = 0; t < m; ++t) {
        const auto object = r.get<std::uint64_t>();
        const std::vector<float> row = r.floats(s.inner().dim());
        if (at.apply) s.inner().inform_foreign(at.shard, object, row.data());
    }
}

void read_part(RecordReader& r, const RecordSample& at, SubpartStrategy<ScoredObjectsStrategy>& s) {
    const auto m = r.get<std::uint64_t>();
    for (std::uint64_t t = 0; t < m; ++t) {
        const auto score = r.get<float>();
        if (at.apply) s.inner().inform_score(score);
    }
}

}  // namespace

void add_to_mask(std::vector<std::uint64_t>& masked, std::uint64_t index) {
    const auto at = std::lower_bound(masked.begin(), masked.end(), index);
    if (at == masked.end() || *at != index) masked.insert(at, index);
}

CombinationSelection::Proposal CombinationSelection::propose(std::size_t rows,
                                                            const std::vector<std::uint64_t>& masked) const {
    Proposal proposal;
    if (rows == 0) return proposal;
    std::vector<Term> terms;
    const std::size_t score_len = build_terms(kinds_, rows, terms);
    if (score_len != rows) panic("the strategies hold " + std::to_string(score_len) + " samples, not " +
                                 std::to_string(rows));
    for (std::uint64_t index : masked) check_bounds(index, rows);
    const RangeBest best = best_of(kinds_, terms, masked, rows, unbounded_steps_);
    proposal.score = best.value;
    // With a NaN among the scores no candidate can be compared, unless it is the only one
    // of all shards, which is then the pick.
    proposal.index = best.index < rows ? best.index : 0;
    proposal.has_nan = best.has_nan;
    proposal.empty = false;
    proposal.stops = stopping_condition_met(proposal.index);
    return proposal;
}

std::vector<std::byte> CombinationSelection::sample_record(std::uint64_t shard, std::uint64_t index) const {
    RecordWriter w;
    w.put(kRecordTag);
    w.put(shard);
    w.put(index);
    for_each_list(kinds_, [&](const auto& list) {
        w.put<std::uint64_t>(list.size());
        for (const auto& strategy : list) write_part(w, strategy, index);
    });
    return w.take();
}

void CombinationSelection::take_record(std::span<const std::byte> record) {
    // The whole record is checked before any strategy takes it in: a record that does not
    // fit changes nothing.
    const interrupt::Deferred whole_pick;
    for (const bool apply : {false, true}) {
        RecordReader r(record);
        if (r.get<std::uint64_t>() != kRecordTag) RecordReader::mismatch();
        RecordSample at{0, 0, apply};
        at.shard = r.get<std::uint64_t>();
        at.index = r.get<std::uint64_t>();
        for_each_list(kinds_, [&](auto& list) {
            r.expect(list.size());
            for (auto& strategy : list) read_part(r, at, strategy);
        });
        r.finish();
    }
}

std::vector<std::uint64_t> CombinationSelection::select(std::span<const std::uint64_t> preselected_indices,
                                                        std::uint64_t n_total_samples,
                                                        std::uint64_t n_samples_to_select) {
    progress::begin("picks", n_samples_to_select);
    std::vector<std::uint64_t> result(preselected_indices.begin(), preselected_indices.end());
    for (std::uint64_t index : preselected_indices) inform_selected(index);
    progress::advance(result.size());
    check_size_limit(n_total_samples, n_samples_to_select);

    auto score_len = static_cast<std::size_t>(n_total_samples);
    std::vector<Term> terms;
    std::vector<std::uint64_t> masked;
    while (result.size() < n_samples_to_select) {
        score_len = build_terms(kinds_, score_len, terms);
        // The score length is fixed from the first step on, and every later pick is a
        // candidate below it.
        if (result.size() == preselected_indices.size()) masked = mask_of(result, score_len);
        const std::uint64_t candidate = best_candidate(kinds_, terms, masked, score_len, unbounded_steps_);
        if (stopping_condition_met(candidate)) break;
        inform_selected(candidate);
        result.push_back(candidate);
        add_to_mask(masked, candidate);
        progress::advance();
    }
    progress::end();
    return result;
}

}  // namespace sorvela
