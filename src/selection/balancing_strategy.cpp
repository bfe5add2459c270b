/*
 * Scores candidate rows by how close the class mix of the selected samples would come to a target
 * if the row were added. The constructor transposes the distributions so that each class is
 * contiguous, and each inform call adds one sample's distribution to the running class sums. fill
 * hands sub-blocks of rows to the cross-entropy kernel and turns the results into potentials. It
 * reads the sums through a reference to the strategy, so a view made earlier sees later informs,
 * must not outlive the strategy and must not be filled while an inform is running.
 */
#include "selection/balancing_strategy.hpp"

#include <algorithm>

#include "runtime/parallel.hpp"
#include "simd/isa.hpp"
#include "runtime/panic.hpp"
#include "selection/vector_math.hpp"

namespace sorvela {

namespace {

// Keeps an empty class finite: a share of 0 gives ln(1e-10), about -23, where ln(0) times a zero
// target would be NaN.
constexpr float kEpsilon = 1e-10f;
// Also the size of the kernel's stack array of totals, so a caller must never pass more rows than
// this.
constexpr std::size_t kRowsPerSubBlock = 64;

// d[r] = sum over c of ln(m[r][c] / (sum_c m[r][c] + eps) + eps) * target[c], with m[r][c]
// = p[c][begin + r] + sums[c] (p: C x n, class by class), for rows begin .. begin + rows - 1
// (at most kRowsPerSubBlock). Both sums run over the classes in order, every row in its own
// lane, so every instruction set gives the same bits.
struct CrossEntropies {
    template <isa::Level>
    [[gnu::always_inline]] static void run(const float* p, std::size_t n, std::size_t begin, std::size_t rows,
                                           std::size_t classes, const float* sums, const float* target, float* d) {
        float total[kRowsPerSubBlock];
        for (std::size_t r = 0; r < rows; ++r) total[r] = 0.0f;
        for (std::size_t c = 0; c < classes; ++c) {
            const float* column = p + c * n + begin;
            const float s = sums[c];
            for (std::size_t r = 0; r < rows; ++r) total[r] += column[r] + s;
        }
        for (std::size_t r = 0; r < rows; ++r) {
            total[r] += kEpsilon;
            d[r] = 0.0f;
        }
        // Needs a second pass because a share can only be taken once the row's total over all
        // classes is complete.
        for (std::size_t c = 0; c < classes; ++c) {
            const float* column = p + c * n + begin;
            const float s = sums[c];
            const float t = target[c];
            for (std::size_t r = 0; r < rows; ++r) d[r] += log_any((column[r] + s) / total[r] + kEpsilon) * t;
        }
    }
};

constexpr auto kCrossEntropies =
    isa::versions<CrossEntropies,
                  void(const float*, std::size_t, std::size_t, std::size_t, std::size_t, const float*, const float*,
                       float*),
                  isa::Level::V4, isa::Level::V3, isa::Level::Base>();

}  // namespace

// The buffers are sized from size_ and classes_, so those two must stay declared first in the
// class.
BalancingStrategy::BalancingStrategy(const Matrix& class_distributions, std::vector<float> target, float strength)
    : size_(class_distributions.rows),
      classes_(class_distributions.cols),
      by_class_(size_ * classes_),
      target_(std::move(target)),
      selected_class_sums_(classes_, 0.0f),
      strength_(strength) {
    // Transposed in tiles of 64 x 64, so both sides stay in cache.
    constexpr std::size_t kTile = 64;
    // Tasks own disjoint row ranges and so write disjoint parts of every column, without locking.
    parallel::for_chunks(size_, kTile * 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r0 = begin; r0 < end; r0 += kTile) {
            const std::size_t r1 = std::min(end, r0 + kTile);
            for (std::size_t c0 = 0; c0 < classes_; c0 += kTile) {
                const std::size_t c1 = std::min(classes_, c0 + kTile);
                for (std::size_t c = c0; c < c1; ++c) {
                    float* column = by_class_.data() + c * size_;
                    for (std::size_t r = r0; r < r1; ++r) column[r] = class_distributions.row(r)[c];
                }
            }
        }
    });
}

void BalancingStrategy::inform_selected(std::uint64_t index) {
    if (index >= size()) panic("assertion failed: index < dim");
    inform_distribution(distribution(index).data());
}

std::vector<float> BalancingStrategy::distribution(std::uint64_t index) const {
    // Without this check, an index equal to size() would read row 0 of the next class.
    if (index >= size()) panic("assertion failed: index < dim");
    std::vector<float> out(classes_);
    for (std::size_t c = 0; c < classes_; ++c) out[c] = by_class_[c * size_ + index];
    return out;
}

// The sums stay unnormalised, since the kernel divides by the total. Informing the same sample
// twice counts it twice.
void BalancingStrategy::inform_distribution(const float* distribution) {
    for (std::size_t c = 0; c < classes_; ++c) selected_class_sums_[c] = distribution[c] + selected_class_sums_[c];
}

BalancingPotentials::BalancingPotentials(const BalancingStrategy& strategy) : strategy_(strategy) {}

std::size_t BalancingPotentials::size() const { return strategy_.size(); }

void BalancingPotentials::fill(std::size_t begin, std::size_t end, float* out) const {
    const std::size_t classes = strategy_.classes();
    const float* sums = strategy_.selected_class_sums().data();
    const float* target = strategy_.target().data();
    const auto cross_entropies = isa::choose(kCrossEntropies);
    // Rows 100 to 249 run as sub-blocks of 64, 64 and 22, and row 100 lands in out[0].
    for (std::size_t b = begin; b < end; b += kRowsPerSubBlock) {
        const std::size_t rows = std::min(kRowsPerSubBlock, end - b);
        float* d = out + (b - begin);
        cross_entropies(strategy_.classes_by_column(), strategy_.size(), b, rows, classes, sums, target, d);
        // With sums (1, 2) and target (0.5, 0.5), row (1, 0) gives shares (0.5, 0.5), d = -0.693
        // and potential 1.44; row (0, 1) gives (0.25, 0.75), d = -0.837 and 1.19.
        for (std::size_t r = 0; r < rows; ++r) d[r] = -1.0f / (d[r] + kEpsilon);
    }
}

}  // namespace sorvela
