#include "pacmap/preprocess.hpp"

#include <cmath>
#include <cstdint>

#include "pacmap/pacmap.hpp"
#include "distance/parallel.hpp"
#include "distance/total_order.hpp"

namespace sorvela::pacmap {

namespace {

constexpr std::size_t kRowsPerChunk = 256;

bool all_finite(const float* x, std::size_t count) {
    bool finite = true;
    for (std::size_t i = 0; i < count; ++i) finite &= std::isfinite(x[i]);
    return finite;
}

}  // namespace

LargeVector<float> normalise(const float* x, std::size_t n, std::size_t d) {
    const std::size_t count = n * d;
    if (count == 0) throw Error("Failed to compute min or max of X: the array is empty");
    if (!all_finite(x, count)) throw Error("X contains NaN or infinite values");

    float lo = x[0];
    float hi = x[0];
    for (std::size_t i = 1; i < count; ++i) {
        if (total_order_key(x[i]) < total_order_key(lo)) lo = x[i];
        if (total_order_key(x[i]) > total_order_key(hi)) hi = x[i];
    }
    if (hi == 0.0f) {
        throw Error("the largest element of X is 0, so X cannot be normalised (division by zero)");
    }

    LargeVector<float> y(count);
    const std::size_t chunks = (n + kRowsPerChunk - 1) / kRowsPerChunk;
    std::vector<float> chunk_sums(chunks * d, 0.0f);
    parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        float* sums = chunk_sums.data() + (begin / kRowsPerChunk) * d;
        for (std::size_t i = begin; i < end; ++i) {
            const float* src = x + i * d;
            float* dst = y.data() + i * d;
            for (std::size_t j = 0; j < d; ++j) {
                dst[j] = (src[j] - lo) / hi;
                sums[j] += dst[j];
            }
        }
    });

    // Column means from the chunk sums, combined in chunk order.
    std::vector<float> mean(d, 0.0f);
    for (std::size_t c = 0; c < chunks; ++c) {
        for (std::size_t j = 0; j < d; ++j) mean[j] += chunk_sums[c * d + j];
    }
    const float rows = static_cast<float>(n);
    for (std::size_t j = 0; j < d; ++j) mean[j] /= rows;

    parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            float* row = y.data() + i * d;
            for (std::size_t j = 0; j < d; ++j) row[j] -= mean[j];
        }
    });
    if (!all_finite(y.data(), count)) {
        throw Error("normalising X gave values that are not finite (its largest element is too "
                    "close to 0)");
    }
    return y;
}

}  // namespace sorvela::pacmap
