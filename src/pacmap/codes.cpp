#include "pacmap/codes.hpp"

#include <algorithm>
#include <cmath>

#include "distance/isa.hpp"
#include "distance/parallel.hpp"

namespace sorvela::pacmap {

namespace {

using isa::Level;

// sum (a_j - b_j)^2 in 32 bits (no partial sum can overflow, see codes.hpp); the
// compiler vectorises it at each level with 16-bit differences and pairwise products.
struct CodeDistance {
    template <Level>
    [[gnu::always_inline]] static std::uint32_t run(const std::int8_t* a, const std::int8_t* b, std::size_t d) {
        std::int32_t sum = 0;
        for (std::size_t j = 0; j < d; ++j) {
            const auto diff = static_cast<std::int16_t>(a[j] - b[j]);
            sum += diff * diff;
        }
        return static_cast<std::uint32_t>(sum);
    }
};

constexpr auto kCodeDistance =
    isa::versions<CodeDistance, std::uint32_t(const std::int8_t*, const std::int8_t*, std::size_t), Level::V4,
                  Level::V3, Level::Base>();

}  // namespace

RowCodes::RowCodes(const float* y, std::size_t n, std::size_t d)
    : dim_(d), codes_(n * d), kernel_(isa::widest(kCodeDistance)) {
    const double widest = std::floor(std::sqrt(2147483647.0 / (4.0 * static_cast<double>(std::max<std::size_t>(d, 1)))));
    const float range = static_cast<float>(std::clamp(widest, 1.0, 127.0));
    float largest = 0.0f;
    for (std::size_t i = 0; i < n * d; ++i) largest = std::max(largest, std::fabs(y[i]));
    const float inverse_scale = largest > 0.0f ? range / largest : 0.0f;
    parallel::for_chunks(n, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin * d; i < end * d; ++i) {
            const float v = std::clamp(std::nearbyint(y[i] * inverse_scale), -range, range);
            codes_[i] = static_cast<std::int8_t>(v);
        }
    });
}

void RowCodes::distances(std::uint32_t q, const std::uint32_t* rows, std::size_t count, std::uint32_t* out) const {
    constexpr std::size_t kAhead = 2;  // rows fetched ahead of the one computed
    const std::size_t bytes = std::min<std::size_t>(dim_, 1024);
    for (std::size_t t = 0; t < std::min(count, kAhead); ++t) {
        for (std::size_t c = 0; c < bytes; c += 64) __builtin_prefetch(row(rows[t]) + c);
    }
    const std::int8_t* query = row(q);
    for (std::size_t t = 0; t < count; ++t) {
        if (t + kAhead < count) {
            for (std::size_t c = 0; c < bytes; c += 64) __builtin_prefetch(row(rows[t + kAhead]) + c);
        }
        out[t] = kernel_(query, row(rows[t]), dim_);
    }
}

std::vector<RowCodes::Kernel> RowCodes::kernels() { return isa::runnable(kCodeDistance); }

}  // namespace sorvela::pacmap
