#include "pacmap/two_dim_embedding.hpp"

#include <algorithm>
#include <utility>

#include "distance/panic.hpp"

namespace sorvela {

TwoDimEmbedding::TwoDimEmbedding(EmbeddingRows rows) {
    const std::size_t n = rows.size();
    const std::size_t d = n == 0 ? 0 : rows.row_size(0);
    if (!rows.first_uneven_row()) {
        embeddings_ = Matrix(n, d, std::move(rows.values));
        return;
    }
    Matrix m(n, d);
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = rows[i];
        if (row.size() < d) check_bounds(row.size(), row.size());
        std::copy_n(row.data(), d, m.row(i));
    }
    embeddings_ = std::move(m);
}

pacmap::Settings TwoDimEmbedding::settings_for(std::size_t n) {
    pacmap::Settings s;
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
