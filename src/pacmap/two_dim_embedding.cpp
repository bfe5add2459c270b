/*
 * Normalises the embeddings once, on construction, and computes a layout from them on request. A
 * pacmap::Error during normalisation is kept as text, and later calls throw it before reading the
 * matrix, which may be partly overwritten by then. Other exceptions, such as std::bad_alloc, pass
 * through.
 */
#include "pacmap/two_dim_embedding.hpp"

#include "pacmap/preprocess.hpp"

namespace sorvela {

pacmap::Settings TwoDimEmbedding::settings_for(std::size_t n) {
    pacmap::Settings s;
    // With 13 rows, the default 10 neighbours would leave 2 rows for far pairs; 6 neighbours leave
    // 6.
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

TwoDimEmbedding::TwoDimEmbedding(Matrix embeddings) : normalised_(std::move(embeddings)) {
    // Too few or too many rows are reported before anything of the values, as a layout does.
    const std::size_t n = normalised_.rows;
    try {
        pacmap::check_sample_size(n);
        pacmap::normalise_into(normalised_.values.data(), n, normalised_.cols, normalised_.values.data());
    } catch (const pacmap::Error& e) {
        failure_ = e.what();
    }
}

Matrix TwoDimEmbedding::calculate_2d_embedding() const {
    if (failure_) throw TwoDimEmbeddingError(*failure_);
    const std::size_t n = normalised_.rows;
    try {
        return pacmap::fit_transform_normalised(normalised_.values.data(), n, normalised_.cols, settings_for(n));
    } catch (const pacmap::Error& e) {
        throw TwoDimEmbeddingError(e.what());
    }
}

}  // namespace sorvela
