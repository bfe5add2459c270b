#pragma once
// TwoDimEmbedding: embeddings held as a dense matrix, and their PaCMAP layout in two
// dimensions under fixed settings and seeds, for plotting.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "pacmap/pacmap.hpp"
#include "runtime/rows.hpp"

namespace sorvela {

// A layout that could not be computed; what() is the cause.
class TwoDimEmbeddingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TwoDimEmbedding {
public:
    // embeddings: n x d, any n and d. Normalised where they are, as every layout begins
    // (so that a layout needs no second copy of them); a failure to normalise is kept for
    // calculate_2d_embedding to report.
    explicit TwoDimEmbedding(Matrix embeddings);

    // The n x 2 layout. Throws TwoDimEmbeddingError. Keeps nothing between calls: the
    // same embeddings give the same layout on every call.
    Matrix calculate_2d_embedding() const;

    // The settings of every layout of n rows: n / 2 neighbours below 14 rows, the default
    // count otherwise; mid-near ratio 0.5, far ratio 2.0, learning rate 1.0, 100 + 100 +
    // 250 iterations, seeds 42, exact neighbours below 8000 rows.
    static pacmap::Settings settings_for(std::size_t n);

private:
    Matrix normalised_;  // n x d: the embeddings normalised, unless failure_
    std::optional<std::string> failure_;  // why no layout can be made of them
};

}  // namespace sorvela
