#include "selection/balancing_strategy.hpp"

#include <algorithm>

#include "distance/blas.hpp"
#include "distance/float_sum.hpp"
#include "distance/isa.hpp"
#include "distance/panic.hpp"
#include "distance/vector_math.hpp"

namespace sorvela {

namespace {

constexpr float kEpsilon = 1e-10f;
constexpr std::size_t kRowsPerSubBlock = 64;

// l[r][c] = ln((rows[r][c] + sums[c]) / (sum_c(rows[r][c] + sums[c]) + eps) + eps) for a
// sub-block of rows; element-wise, so every instruction set gives the same bits.
struct LogDistributions {
    template <isa::Level>
    [[gnu::always_inline]] static void run(const float* rows, std::size_t n_rows, std::size_t classes,
                                           const float* sums, float* l) {
        for (std::size_t r = 0; r < n_rows; ++r) {
            const float* dist = rows + r * classes;
            float* lr = l + r * classes;
            for (std::size_t c = 0; c < classes; ++c) lr[c] = dist[c] + sums[c];
            const float denominator = sum_floats(lr, classes) + kEpsilon;
            for (std::size_t c = 0; c < classes; ++c) lr[c] = log_any(lr[c] / denominator + kEpsilon);
        }
    }
};

constexpr auto kLogDistributions =
    isa::versions<LogDistributions, void(const float*, std::size_t, std::size_t, const float*, float*),
                  isa::Level::V4, isa::Level::V3, isa::Level::Base>();

}  // namespace

BalancingStrategy::BalancingStrategy(Matrix class_distributions, std::vector<float> target, float strength)
    : class_distributions_(std::move(class_distributions)),
      target_(std::move(target)),
      selected_class_sums_(class_distributions_.cols, 0.0f),
      strength_(strength) {}

void BalancingStrategy::inform_selected(std::uint64_t index) {
    if (index >= size()) panic("assertion failed: index < dim");
    const float* row = class_distributions_.row(index);
    for (std::size_t c = 0; c < classes(); ++c) selected_class_sums_[c] = row[c] + selected_class_sums_[c];
}

BalancingPotentials::BalancingPotentials(const BalancingStrategy& strategy) : strategy_(strategy) {}

std::size_t BalancingPotentials::size() const { return strategy_.size(); }

void BalancingPotentials::fill(std::size_t begin, std::size_t end, float* out) const {
    const std::size_t classes = strategy_.classes();
    const float* sums = strategy_.selected_class_sums().data();
    const float* target = strategy_.target().data();
    std::vector<float> scratch(kRowsPerSubBlock * std::max<std::size_t>(classes, 1));  // rows x classes
    float* l = scratch.data();
    static const auto log_distributions = isa::widest(kLogDistributions);
    for (std::size_t b = begin; b < end; b += kRowsPerSubBlock) {
        const std::size_t rows = std::min(kRowsPerSubBlock, end - b);
        log_distributions(strategy_.class_distributions().row(b), rows, classes, sums, l);
        float* d = out + (b - begin);
        blas::gemv(l, rows, classes, target, d);
        for (std::size_t r = 0; r < rows; ++r) d[r] = -1.0f / (d[r] + kEpsilon);
    }
}

}  // namespace sorvela
