#pragma once
// DiversifyingStrategy: favours candidates far from the samples selected so far and can
// stop the selection when the best candidate lies closer than a minimum distance.
//
// Distances are half squared Euclidean distances (distance_calculator.hpp). The potential
// of sample i is min_distances[i] + S, where min_distances[i] is i's distance to the
// nearest selected sample other than itself (INITIAL_MIN_DISTANCE while there is none)
// and S, the selected spread, is the sum of min_distances over the selected samples
// (+0.0 while fewer than two are selected): the spread the selected set would have with
// i added.
//
// A pick lowers min_distances exactly as if every distance were computed, but reads as
// little as it can: many wide rows whose spread lies in a few directions keep a few
// bytes each (projection_screen.hpp), with which a pick computes only the rows it may
// lower; other wide rows keep an 8-bit copy (distance_screen.hpp) that settles most rows
// at a quarter of their size.
//
// With many such rows a pick can also wait: the picks of a few steps are then taken into
// every row by one pass over the 8-bit copy, and until then the rows hold upper bounds
// of their distances. A step scores the rows from these bounds (the score only grows
// with a potential), and refine() makes a candidate's distance exact before it is
// trusted (combination_selection.cpp); the selected rows, the stopping check and every
// read of the distances from outside see exact values. Late in a selection a pick
// lowers a few rows in a thousand, so most steps find their best candidate exact at
// once, and the 8-bit copy is read once for many picks.

#include <cstdint>
#include <optional>
#include <vector>

#include "distance/distance_calculator.hpp"
#include "screens/distance_screen.hpp"
#include "screens/projection_screen.hpp"
#include "selection/potentials.hpp"
#include "runtime/rows.hpp"

namespace sorvela {

inline constexpr float INITIAL_MIN_DISTANCE = 100000000.0f;

class DiversifyingStrategy {
public:
    // A minimum distance t becomes the threshold (0.5 * t) * t in half squared units.
    // `projection` says when the projection screen is built (tests force it on small sets).
    // `deferred_picks` > 0 lets up to that many picks wait for one pass (see above) where
    // the 8-bit copy serves and the strength is positive; 0 lowers every row at each pick.
    DiversifyingStrategy(Matrix embeddings, float strength,
                         std::optional<float> stopping_condition_minimum_distance,
                         const ProjectionOptions& projection = {}, std::size_t deferred_picks = 0);

    float strength() const { return strength_; }
    std::size_t size() const { return calculator_.size(); }
    const std::vector<float>& min_distances() const {
        settle();
        return min_distances_;
    }
    std::optional<float> stopping_threshold() const { return stopping_threshold_; }

    float selected_spread() const;
    ShiftedPotentials potentials_view() const {
        settle();
        return bounding_potentials_view();
    }
    // Potentials no lower than the exact ones, each exact once refine() has seen its row.
    ShiftedPotentials bounding_potentials_view() const {
        return {min_distances_.data(), min_distances_.size(), selected_spread()};
    }
    // Makes row i's potential exact; true when it was not (it may have dropped).
    bool refine(std::uint64_t i) const;
    // Makes every potential exact; true when some were not.
    bool settle() const;
    void inform_selected(std::uint64_t index);
    bool stopping_condition_met(std::uint64_t candidate_index) const;

    // Row i of the embeddings (dim() values).
    std::size_t dim() const { return calculator_.dim(); }
    const float* row(std::uint64_t index) const;
    // Informs a sample whose row is held elsewhere (a row of the same selection on another
    // shard), known by its shard and its index there: every distance and the selected
    // spread become what they would be with the row among this strategy's rows. The same
    // key informed again is the same sample picked again.
    void inform_foreign(std::uint64_t shard, std::uint64_t index, const float* row);

private:
    // A selected row held elsewhere, with its distance to the nearest other selected row.
    struct ForeignRow {
        std::uint64_t shard;
        std::uint64_t index;
        std::vector<float> row;
        float half_norm;
        float min_distance;
    };
    // An informed sample: one of the rows, or a foreign row's slot.
    struct Informed {
        bool foreign;
        std::size_t at;
    };
    float informed_min_distance(const Informed& informed) const;
    // d(x, informed) for a row x with half norm hx, as a pick of `informed` lowers x.
    float distance_to_informed(const float* x, float hx, const Informed& informed) const;

    DistanceCalculator calculator_;
    void lower_exactly(std::uint64_t index);
    void lower_projected(std::uint64_t index);
    void lower_screened(std::uint64_t index);
    // Lowers the selected rows (each exact, and kept at its distance to the nearest other
    // selected row) with the pick just appended to selected_.
    void lower_selected_rows();
    // Lowers the foreign rows with a pick, all but the pick's own row.
    void lower_foreign_rows(const Informed& pick);
    // Appends a pick that waits for a pass: the selected and foreign rows take it at once,
    // the pass runs when enough picks wait (or at the first pick, which lowers every row).
    void wait_for_pass(const Informed& pick);
    bool deferring() const { return deferred_picks_ > 0; }

    std::optional<ProjectionScreen> projection_;  // for many wide rows with their spread in a few directions
    std::optional<DistanceScreen> screen_;  // other wide rows; built late where the projection falls short
    std::vector<float> radii_;  // the projection's radius of every row for its min distance
    bool projection_pays_ = true;  // the last pick's candidates were few enough
    std::size_t excess_candidates_ = 0;  // candidates beyond what screening every row would cost
    std::vector<Informed> selected_;  // every informed sample in order, repeats kept
    std::size_t deferred_picks_ = 0;  // picks that may wait for one pass; 0: none wait
    // Deferred picks: selected_[applied_, end) wait, and row i has taken them up to
    // stamps_[i] (where that is past applied_). min_distances_ holds upper bounds of the
    // rows' exact values until then; reading them makes them exact, hence mutable.
    mutable std::size_t applied_ = 0;
    mutable std::vector<std::uint64_t> stamps_;
    std::vector<std::uint32_t> selected_rows_;  // the distinct selected rows, while deferring
    std::vector<std::uint8_t> is_selected_;
    std::vector<ForeignRow> foreign_;
    std::optional<float> stopping_threshold_;
    mutable std::vector<float> min_distances_;  // n
    float strength_;
};

}  // namespace sorvela
