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
#include "distance/parallel.hpp"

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

// The rows in the order of breadth-first walks over the index's bottom layer (walked by
// internal id, returned as row numbers). Searches for rows that follow each other in this
// order visit mostly the same nodes, which then stay in cache: on 60,000 rows this cuts
// the search time by about 40%. Each search's answer does not depend on the order.
std::vector<std::uint32_t> walk_order(const hnswlib::HierarchicalNSW<float>& index, std::size_t n) {
    std::vector<std::uint32_t> order;
    order.reserve(n);
    std::vector<char> seen(n, 0);
    for (std::size_t start = 0; start < n; ++start) {
        if (seen[start]) continue;
        seen[start] = 1;
        std::size_t head = order.size();
        order.push_back(static_cast<std::uint32_t>(start));
        while (head < order.size()) {
            const hnswlib::tableint node = order[head++];
            hnswlib::linklistsizeint* list = index.get_linklist0(node);
            const std::size_t count = index.getListCount(list);
            const auto* links = reinterpret_cast<const hnswlib::tableint*>(list + 1);
            for (std::size_t t = 0; t < count; ++t) {
                if (!seen[links[t]]) {
                    seen[links[t]] = 1;
                    order.push_back(links[t]);
                }
            }
        }
    }
    for (std::uint32_t& node : order) node = static_cast<std::uint32_t>(index.getExternalLabel(node));
    return order;
}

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

    const std::vector<std::uint32_t> order = walk_order(*index, n);
    index->setEf(std::max(settings.ef_search, k + 1));
    Candidates out;
    out.k = k;
    out.index.resize(n * k);
    out.distance.resize(n * k);
    parallel::for_chunks(n, 64, [&](std::size_t begin, std::size_t end) {
        std::vector<std::pair<float, hnswlib::labeltype>> found;
        for (std::size_t position = begin; position < end; ++position) {
            const std::size_t i = order[position];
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
