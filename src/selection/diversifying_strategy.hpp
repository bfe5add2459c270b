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
    DiversifyingStrategy(Matrix embeddings, float strength,
                         std::optional<float> stopping_condition_minimum_distance,
                         const ProjectionOptions& projection = {});

    float strength() const { return strength_; }
    std::size_t size() const { return calculator_.size(); }
    const std::vector<float>& min_distances() const { return min_distances_; }
    std::optional<float> stopping_threshold() const { return stopping_threshold_; }

    float selected_spread() const;
    ShiftedPotentials potentials_view() const {
        return {min_distances_.data(), min_distances_.size(), selected_spread()};
    }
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

    std::optional<ProjectionScreen> projection_;  // for many wide rows with their spread in a few directions
    std::optional<DistanceScreen> screen_;  // other wide rows; built late where the projection falls short
    std::vector<float> radii_;  // the projection's radius of every row for its min distance
    bool projection_pays_ = true;  // the last pick's candidates were few enough
    std::size_t excess_candidates_ = 0;  // candidates beyond what screening every row would cost
    std::vector<Informed> selected_;  // every informed sample in order, repeats kept
    std::vector<ForeignRow> foreign_;
    std::optional<float> stopping_threshold_;
    std::vector<float> min_distances_;  // n
    float strength_;
};

}  // namespace sorvela
