#include "selection/balancing_strategy.hpp"

#include <algorithm>

#include "distance/float_sum.hpp"
#include "distance/isa.hpp"
#include "distance/panic.hpp"
#include "distance/vector_math.hpp"

namespace sorvela {

namespace {

constexpr float kEpsilon = 1e-10f;
constexpr std::size_t kRowsPerSubBlock = 64;

// d[r] = sum over c of ln((rows[r][c] + sums[c]) / (sum_c(rows[r][c] + sums[c]) + eps) +
// eps) * target[c] for a sub-block of rows: element-wise, then the fixed-order sum of
// float_sum.hpp, so every instruction set gives the same bits. l holds one row at a time.
struct CrossEntropies {
    template <isa::Level>
    [[gnu::always_inline]] static void run(const float* rows, std::size_t n_rows, std::size_t classes,
                                           const float* sums, const float* target, float* l, float* d) {
        for (std::size_t r = 0; r < n_rows; ++r) {
            const float* dist = rows + r * classes;
            for (std::size_t c = 0; c < classes; ++c) l[c] = dist[c] + sums[c];
            const float denominator = sum_floats(l, classes) + kEpsilon;
            for (std::size_t c = 0; c < classes; ++c) l[c] = log_any(l[c] / denominator + kEpsilon) * target[c];
            d[r] = sum_floats(l, classes);
        }
    }
};

constexpr auto kCrossEntropies =
    isa::versions<CrossEntropies,
                  void(const float*, std::size_t, std::size_t, const float*, const float*, float*, float*),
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
    std::vector<float> l(std::max<std::size_t>(classes, 1));
    static const auto cross_entropies = isa::widest(kCrossEntropies);
    for (std::size_t b = begin; b < end; b += kRowsPerSubBlock) {
        const std::size_t rows = std::min(kRowsPerSubBlock, end - b);
        float* d = out + (b - begin);
        cross_entropies(strategy_.class_distributions().row(b), rows, classes, sums, target, l.data(), d);
        for (std::size_t r = 0; r < rows; ++r) d[r] = -1.0f / (d[r] + kEpsilon);
    }
}

}  // namespace sorvela
