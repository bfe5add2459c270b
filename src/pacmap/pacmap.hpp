#pragma once
// PaCMAP (Pairwise Controlled Manifold Approximation): lays n points out in two
// dimensions by optimising attractions and repulsions over three kinds of pairs that are
// sampled once from the data:
//
//   neighbour pairs   the nn nearest candidates of every point by a locally scaled distance
//   mid-near pairs    the second closest of 6 random points, n_mn per point
//   far pairs         random points outside the neighbour pairs, n_fp per point
//
// followed by 450 Adam steps in three phases whose weights move the layout from global
// structure to local structure.
//
// The layout is a pure function of the input and the settings: every random draw comes
// from a counter-based generator keyed by the seed and the row, the neighbour search is
// deterministic (the approximate index is built in batches whose steps do not depend on
// the threads' timing), and the gradient of every point is summed by that point alone in
// a fixed order. The same input gives the same bits on every call and with any number of
// threads.
//
// Entry point: fit_transform(x, n, d, settings), x: n x d floats, row-major. Failures
// that a caller reports to its user are pacmap::Error with a descriptive message;
// std::bad_alloc passes through.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "runtime/rows.hpp"

namespace sorvela::pacmap {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parameters of the approximate (HNSW) neighbour index.
struct HnswSettings {
    std::size_t m = 24;                 // links per node (2 m on the bottom layer), at most 256
    std::size_t ef_construction = 32;   // candidate list while inserting
    std::size_t ef_search = 0;          // candidate list while searching; at least k + k / 8 + 1
    std::uint64_t seed = 42;            // level draws
    std::size_t capacity = 0;           // rows reserved; 0: n (others exist for tests)
};

struct Settings {
    std::optional<std::size_t> n_neighbors;  // unset: default_neighbors(n)
    float mid_near_ratio = 0.5f;
    float far_ratio = 2.0f;
    float learning_rate = 1.0f;
    std::array<std::size_t, 3> iterations{100, 100, 250};  // the three phases
    std::uint64_t seed = 42;                // pair sampling
    std::uint64_t init_seed = 42;           // initial layout
    std::size_t approximate_threshold = 8000;  // exact neighbour search below this many rows
    HnswSettings hnsw;
};

// Round half away from zero, as a count: NaN and negative values give 0.
std::size_t round_count(float value);

// The neighbour count for n rows when none is set: 10 up to 10,000 rows, then
// round(10 + 15 (log10 n - 4)), in 32-bit floats.
std::size_t default_neighbors(std::size_t n);

// Pairs per point.
struct PairCounts {
    std::size_t neighbors = 0;
    std::size_t mid_near = 0;
    std::size_t far = 0;
};

// The counts the settings ask for: round(ratio x neighbours) for the two sampled kinds.
PairCounts requested_counts(std::size_t n, const Settings& settings);

// The counts used for n rows: the requested ones clamped so that every draw can find
// distinct partners: neighbours <= n - 1, far <= n - 1 - neighbours, and every mid-near
// draw has 6 candidates left (mid-near <= n - 6).
PairCounts effective_counts(std::size_t n, const Settings& settings);

// Throws Error unless a layout can take n rows (2 to 2^32 - 1).
void check_sample_size(std::size_t n);

// x: n x d, row-major. Returns the n x 2 layout.
Matrix fit_transform(const float* x, std::size_t n, std::size_t d, const Settings& settings = {});

// The same from rows that normalise_into (preprocess.hpp) has already normalised: the same
// layout as fit_transform of the rows before.
Matrix fit_transform_normalised(const float* y, std::size_t n, std::size_t d, const Settings& settings = {});

}  // namespace sorvela::pacmap
