#pragma once
// TwoDimEmbedding: embeddings held as a dense matrix, and their PaCMAP layout in two
// dimensions under fixed settings and seeds, for plotting.

#include <cstddef>
#include <stdexcept>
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
    // embeddings: n x d, any n and d.
    explicit TwoDimEmbedding(Matrix embeddings) : embeddings_(std::move(embeddings)) {}

    const Matrix& embeddings() const { return embeddings_; }

    // The n x 2 layout. Throws TwoDimEmbeddingError. Keeps nothing between calls: the
    // same embeddings give the same layout on every call.
    Matrix calculate_2d_embedding() const;

    // The settings of every layout of n rows: n / 2 neighbours below 14 rows, the default
    // count otherwise; mid-near ratio 0.5, far ratio 2.0, learning rate 1.0, 100 + 100 +
    // 250 iterations, seeds 42, exact neighbours below 8000 rows.
    static pacmap::Settings settings_for(std::size_t n);

private:
    Matrix embeddings_;  // n x d
};

}  // namespace sorvela
