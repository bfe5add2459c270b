/*
 * Runs the PaCMAP layout on the held matrix with settings derived from its row count, and rethrows
 * a pacmap::Error under this class's own error type with its message kept.
 */
#include "pacmap/two_dim_embedding.hpp"

namespace sorvela {

pacmap::Settings TwoDimEmbedding::settings_for(std::size_t n) {
    pacmap::Settings s;
    // Integer division: 13 rows give 6, 1 row gives 0.
    if (n < 14) s.n_neighbors = n / 2;
    s.mid_near_ratio = 0.5f;
    s.far_ratio = 2.0f;
    s.learning_rate = 1.0f;
    s.iterations = {100, 100, 250};
    s.seed = 42;
    s.init_seed = 42;
    s.approximate_threshold = 8000;
    return s;
}

Matrix TwoDimEmbedding::calculate_2d_embedding() const {
    const std::size_t n = embeddings_.rows;
    try {
        return pacmap::fit_transform(embeddings_.values.data(), n, embeddings_.cols, settings_for(n));
    } catch (const pacmap::Error& e) {
        throw TwoDimEmbeddingError(e.what());
    }
}

}  // namespace sorvela
