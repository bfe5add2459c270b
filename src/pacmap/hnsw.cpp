// The approximate neighbour search. hnswlib's headers define non-inline functions, so
// this is the only file that includes them.
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>

#include "pacmap/kernels.hpp"
#include "pacmap/neighbors.hpp"
#include "parallel.hpp"

namespace sorvela::pacmap {

namespace {

// Squared Euclidean distance between rows of `dim` floats, by our own kernel: the library's
// picks an implementation by the CPU at run time through a global pointer.
class RowSpace : public hnswlib::SpaceInterface<float> {
public:
    explicit RowSpace(std::size_t dim) : dim_(dim) {}
    std::size_t get_data_size() override { return dim_ * sizeof(float); }
    hnswlib::DISTFUNC<float> get_dist_func() override { return &distance; }
    void* get_dist_func_param() override { return &dim_; }

private:
    static float distance(const void* a, const void* b, const void* dim) {
        return squared_distance(static_cast<const float*>(a), static_cast<const float*>(b),
                                *static_cast<const std::size_t*>(dim));
    }
    std::size_t dim_;
};

}  // namespace

Candidates approximate_candidates(const float* y, std::size_t n, std::size_t d, std::size_t k,
                                  const HnswSettings& settings) {
    RowSpace space(d);
    const std::size_t capacity = settings.capacity == 0 ? n : settings.capacity;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
    try {
        index = std::make_unique<hnswlib::HierarchicalNSW<float>>(
            &space, capacity, settings.m, settings.ef_construction,
            static_cast<std::size_t>(settings.seed));
    } catch (const std::exception& e) {
        throw Error(std::string("failed to reserve space for vectors: ") + e.what());
    }

    // One thread, rows in order: the graph, and with it every answer, depends on the
    // data and the seed alone.
    try {
        for (std::size_t i = 0; i < n; ++i) index->addPoint(y + i * d, static_cast<hnswlib::labeltype>(i));
    } catch (const std::exception& e) {
        throw Error(std::string("failed to construct index: ") + e.what());
    }

    index->setEf(std::max(settings.ef_search, k + 1));
    Candidates out;
    out.k = k;
    out.index.resize(n * k);
    out.distance.resize(n * k);
    parallel::for_chunks(n, 64, [&](std::size_t begin, std::size_t end) {
        std::vector<std::pair<float, hnswlib::labeltype>> found;
        for (std::size_t i = begin; i < end; ++i) {
            auto heap = index->searchKnn(y + i * d, k + 1);
            found.resize(heap.size());
            // The heap pops the farthest first: fill from the back.
            for (std::size_t t = found.size(); t-- > 0;) {
                found[t] = heap.top();
                heap.pop();
            }
            std::uint32_t* idx = out.index.data() + i * k;
            float* dist = out.distance.data() + i * k;
            std::size_t taken = 0;
            for (const auto& [squared, label] : found) {
                if (label == i || taken == k) continue;
                idx[taken] = static_cast<std::uint32_t>(label);
                dist[taken] = std::sqrt(squared);
                ++taken;
            }
            if (taken < k) brute_force_row(y, n, d, i, k, idx, dist);
        }
    });
    return out;
}

}  // namespace sorvela::pacmap
