#pragma once
// TwoDimEmbedding: embeddings held as a dense matrix, and their PaCMAP layout in two
// dimensions under fixed settings and seeds, for plotting.

#include <cstddef>
#include <stdexcept>

#include "pacmap/pacmap.hpp"
#include "distance/rows.hpp"

namespace sorvela {

// A layout that could not be computed. what() is the cause; the Python face reports it
// as RuntimeError with EMBEDDING_ERROR_PREFIX in front.
class TwoDimEmbeddingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* EMBEDDING_ERROR_PREFIX = "Error during 2D embedding calculation: ";

class TwoDimEmbedding {
public:
    // n rows of the width of the first row (0 without rows). A row shorter than the first
    // panics with an index out of range; values beyond the width are ignored.
    explicit TwoDimEmbedding(EmbeddingRows rows);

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
