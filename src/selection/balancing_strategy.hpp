#pragma once
// BalancingStrategy: steers the class distribution of the selected samples towards a
// target distribution. For candidate i, with S the class sums of the samples selected so
// far and t the target:
//
//   m = class_distributions[i] + S,  p = m / (sum(m) + 1e-10),
//   d = sum_c ln(p_c + 1e-10) * t_c,  potential = -1 / (d + 1e-10),
//
// about the reciprocal of the cross-entropy of the target against the distribution the
// selected set would have with i added. Both sums run over the classes in order, one row
// per lane: the probabilities are held class by class (C x n), so a block of rows reads
// each class's values side by side, and the bits do not depend on how many lanes a
// processor has.

#include <cstdint>
#include <vector>

#include "runtime/large_pages.hpp"
#include "runtime/rows.hpp"

namespace sorvela {

class BalancingStrategy;

// Potentials of a balancing strategy, computed block by block.
class BalancingPotentials {
public:
    explicit BalancingPotentials(const BalancingStrategy& strategy);
    std::size_t size() const;
    void fill(std::size_t begin, std::size_t end, float* out) const;

private:
    const BalancingStrategy& strategy_;
};

class BalancingStrategy {
public:
    // class_distributions: n x C; target: C values. Nothing is selected yet.
    BalancingStrategy(const Matrix& class_distributions, std::vector<float> target, float strength);

    float strength() const { return strength_; }
    std::size_t size() const { return size_; }
    std::size_t classes() const { return classes_; }
    // Class c's probabilities of every sample: n values from classes_by_column() + c * n.
    const float* classes_by_column() const { return by_class_.data(); }
    const std::vector<float>& target() const { return target_; }
    const std::vector<float>& selected_class_sums() const { return selected_class_sums_; }

    BalancingPotentials potentials_view() const { return BalancingPotentials(*this); }
    void inform_selected(std::uint64_t index);
    // Sample i's class distribution (classes() values).
    std::vector<float> distribution(std::uint64_t index) const;
    // Informs a sample held elsewhere by its class distribution (classes() values).
    void inform_distribution(const float* distribution);

private:
    std::size_t size_;
    std::size_t classes_;
    // C x n: the class distributions transposed, on large pages where the kernel gives
    // them (a fresh buffer of this size is slow to touch on small pages).
    std::vector<float, LargePageAllocator<float>> by_class_;
    std::vector<float> target_;               // C
    std::vector<float> selected_class_sums_;  // C
    float strength_;
};

}  // namespace sorvela
