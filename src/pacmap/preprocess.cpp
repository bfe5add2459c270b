#include "pacmap/preprocess.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "pacmap/pacmap.hpp"
#include "runtime/parallel.hpp"
#include "simd/total_order.hpp"

namespace sorvela::pacmap {

namespace {

constexpr std::size_t kRowsPerChunk = 256;

// Of some values: whether all are finite, and the least and the greatest by the total order
// (as keys), which do not depend on how the values were split up.
struct Extent {
    bool finite = true;
    std::int32_t low = std::numeric_limits<std::int32_t>::max();
    std::int32_t high = std::numeric_limits<std::int32_t>::min();

    void add(const float* x, std::size_t count) {
        bool all = true;
        std::int32_t lo = low, hi = high;
        for (std::size_t i = 0; i < count; ++i) {
            all &= std::isfinite(x[i]);
            const std::int32_t key = total_order_key(x[i]);
            lo = std::min(lo, key);
            hi = std::max(hi, key);
        }
        finite &= all;
        low = lo;
        high = hi;
    }
    void add(const Extent& o) {
        finite &= o.finite;
        low = std::min(low, o.low);
        high = std::max(high, o.high);
    }
};

}  // namespace

LargeVector<float> normalise(const float* x, std::size_t n, std::size_t d) {
    LargeVector<float> y(n * d);
    normalise_into(x, n, d, y.data());
    return y;
}

void normalise_into(const float* x, std::size_t n, std::size_t d, float* y) {
    const std::size_t count = n * d;
    if (count == 0) throw Error("Failed to compute min or max of X: the array is empty");
    const std::size_t chunks = (n + kRowsPerChunk - 1) / kRowsPerChunk;
    std::vector<Extent> extents(chunks);
    parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        extents[begin / kRowsPerChunk].add(x + begin * d, (end - begin) * d);
    });
    Extent extent;
    for (const Extent& e : extents) extent.add(e);
    if (!extent.finite) throw Error("X contains NaN or infinite values");
    const float lo = from_total_order_key(extent.low);
    const float hi = from_total_order_key(extent.high);
    if (hi == 0.0f) {
        throw Error("the largest element of X is 0, so X cannot be normalised (division by zero)");
    }

    // (x - lo) / hi is computed twice, for the column sums and then for the result, rather
    // than written out and read back: the same values, with less traffic.
    std::vector<float> chunk_sums(chunks * d, 0.0f);
    parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        float* sums = chunk_sums.data() + (begin / kRowsPerChunk) * d;
        for (std::size_t i = begin; i < end; ++i) {
            const float* src = x + i * d;
            for (std::size_t j = 0; j < d; ++j) sums[j] += (src[j] - lo) / hi;
        }
    });

    // Column means from the chunk sums, combined in chunk order.
    std::vector<float> mean(d, 0.0f);
    for (std::size_t c = 0; c < chunks; ++c) {
        for (std::size_t j = 0; j < d; ++j) mean[j] += chunk_sums[c * d + j];
    }
    const float rows = static_cast<float>(n);
    for (std::size_t j = 0; j < d; ++j) mean[j] /= rows;

    std::vector<char> finite(chunks, 1);
    parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        bool all = true;
        for (std::size_t i = begin; i < end; ++i) {
            const float* src = x + i * d;
            float* row = y + i * d;
            for (std::size_t j = 0; j < d; ++j) {
                row[j] = (src[j] - lo) / hi - mean[j];
                all &= std::isfinite(row[j]);
            }
        }
        finite[begin / kRowsPerChunk] = all;
    });
    if (std::find(finite.begin(), finite.end(), 0) != finite.end()) {
        throw Error("normalising X gave values that are not finite (its largest element is too "
                    "close to 0)");
    }
}

}  // namespace sorvela::pacmap
