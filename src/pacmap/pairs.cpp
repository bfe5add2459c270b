#include "pacmap/pairs.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "pacmap/kernels.hpp"
#include "pacmap/random.hpp"
#include "runtime/panic.hpp"
#include "runtime/parallel.hpp"

namespace sorvela::pacmap {

namespace {

constexpr std::size_t kRowsPerChunk = 256;

// Rejection sampling tries this often per draw; after that the draw picks uniformly
// among the rows still allowed, which exist because the counts are clamped. No draw
// loops without a bound, however small the set.
constexpr int kMaxAttempts = 64;

bool contains(const std::uint32_t* values, std::size_t count, std::uint32_t v) {
    for (std::size_t t = 0; t < count; ++t) {
        if (values[t] == v) return true;
    }
    return false;
}

// Draws a row in [0, n) for which allowed(row) holds; sets *counted when the draw had to
// count the rows still allowed.
template <class Allowed>
std::uint32_t draw(RandomStream& rng, std::size_t n, Allowed&& allowed, bool* counted = nullptr) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        const auto c = static_cast<std::uint32_t>(rng.below(n));
        if (allowed(c)) return c;
    }
    if (counted != nullptr) *counted = true;
    std::size_t open = 0;
    for (std::size_t c = 0; c < n; ++c) open += allowed(static_cast<std::uint32_t>(c)) ? 1 : 0;
    if (open == 0) panic("pair sampling: no row left to draw among " + std::to_string(n));
    std::size_t pick = static_cast<std::size_t>(rng.below(open));
    for (std::size_t c = 0; c < n; ++c) {
        if (allowed(static_cast<std::uint32_t>(c)) && pick-- == 0) return static_cast<std::uint32_t>(c);
    }
    panic("pair sampling: draw out of range");
}

}  // namespace

std::vector<float> neighbor_scales(const Candidates& candidates, std::size_t n) {
    const std::size_t k = candidates.k;
    std::vector<float> sigma(n, 1e-10f);
    if (k == 0) return sigma;
    const std::size_t first = std::min<std::size_t>(3, k - 1);
    const std::size_t last = std::min<std::size_t>(6, k);
    parallel::for_each_index(n, 4096, [&](std::size_t i) {
        const float* dist = candidates.distance.data() + i * k;
        float sum = 0.0f;
        for (std::size_t t = first; t < last; ++t) sum += dist[t];
        sigma[i] = std::max(sum / static_cast<float>(last - first), 1e-10f);
    });
    return sigma;
}

std::vector<std::uint32_t> neighbor_pairs(const Candidates& candidates, std::size_t n,
                                          std::size_t count) {
    const std::size_t k = candidates.k;
    std::vector<std::uint32_t> pairs(n * count);
    if (count == 0) return pairs;
    const std::vector<float> sigma = neighbor_scales(candidates, n);
    parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        std::vector<std::pair<float, std::uint32_t>> scaled(k);
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint32_t* idx = candidates.index.data() + i * k;
            const float* dist = candidates.distance.data() + i * k;
            for (std::size_t t = 0; t < k; ++t) {
                scaled[t] = {(dist[t] * dist[t]) / (sigma[i] * sigma[idx[t]]), idx[t]};
            }
            std::partial_sort(scaled.begin(), scaled.begin() + static_cast<std::ptrdiff_t>(count),
                              scaled.end());
            for (std::size_t t = 0; t < count; ++t) pairs[i * count + t] = scaled[t].second;
        }
    });
    return pairs;
}

namespace {

using Six = std::array<std::uint32_t, 6>;

// Six distinct rows other than self and chosen[0 .. a). Sets *counted as draw() does.
Six draw_six(RandomStream& rng, std::size_t n, std::uint32_t self, const std::uint32_t* chosen, std::size_t a,
             bool* counted) {
    Six sample{};
    for (std::size_t t = 0; t < sample.size(); ++t) {
        sample[t] = draw(
            rng, n,
            [&](std::uint32_t c) { return c != self && !contains(sample.data(), t, c) && !contains(chosen, a, c); },
            counted);
    }
    return sample;
}

// Asks for the rows of a draw ahead of their use, whole: a draw reads 6 random rows and is
// bound by memory.
void fetch_rows(const float* y, std::size_t d, const Six& sample) {
    const std::size_t bytes = d * sizeof(float);
    for (const std::uint32_t j : sample) {
        const char* row = reinterpret_cast<const char*>(y + j * d);
        for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b);
    }
}

}  // namespace

std::vector<std::uint32_t> mid_near_pairs(const float* y, std::size_t n, std::size_t d,
                                          std::size_t count, std::uint64_t seed) {
    std::vector<std::uint32_t> pairs(n * count);
    if (count == 0) return pairs;
    parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        // The draws (row i, a) of the chunk in order, each drawn and fetched one draw ahead of
        // its distances. A row's next draw is made before its current pick is known, so
        // without that pick among its exclusions: it stands unless the pick is among its six
        // (or the draw had to count the rows allowed), and is otherwise drawn again from the
        // same state of the row's stream. Either way every row gets the draws of its own
        // stream, in order.
        std::size_t i = begin;
        std::size_t a = 0;
        RandomStream rng(seed, Purpose::mid_near, i);
        Six current = draw_six(rng, n, static_cast<std::uint32_t>(i), nullptr, 0, nullptr);
        fetch_rows(y, d, current);
        for (;;) {
            std::uint32_t* chosen = pairs.data() + i * count;
            const bool same_row = a + 1 < count;
            const bool more = same_row || i + 1 < end;
            RandomStream before = rng;
            RandomStream next_rng = same_row ? rng : RandomStream(seed, Purpose::mid_near, i + 1);
            Six next{};
            bool counted = false;
            if (more) {
                next = same_row ? draw_six(next_rng, n, static_cast<std::uint32_t>(i), chosen, a, &counted)
                                : draw_six(next_rng, n, static_cast<std::uint32_t>(i + 1), nullptr, 0, nullptr);
                fetch_rows(y, d, next);
            }

            // The second closest of the six, ties to the earlier draw.
            const float* rows[6];
            for (std::size_t t = 0; t < 6; ++t) rows[t] = y + current[t] * d;
            float dist[6];
            squared_distances(y + i * d, rows, 6, d, dist);
            std::array<std::pair<float, std::size_t>, 6> by_distance{};
            for (std::size_t t = 0; t < 6; ++t) by_distance[t] = {dist[t], t};
            std::partial_sort(by_distance.begin(), by_distance.begin() + 2, by_distance.end());
            chosen[a] = current[by_distance[1].second];

            if (!more) break;
            if (same_row && (counted || contains(next.data(), next.size(), chosen[a]))) {
                next_rng = before;
                next = draw_six(next_rng, n, static_cast<std::uint32_t>(i), chosen, a + 1, nullptr);
                fetch_rows(y, d, next);
            }
            rng = next_rng;
            current = next;
            if (same_row) {
                ++a;
            } else {
                ++i;
                a = 0;
            }
        }
    });
    return pairs;
}

std::vector<std::uint32_t> far_pairs(std::size_t n, const std::vector<std::uint32_t>& neighbors,
                                     std::size_t n_neighbors, std::size_t count, std::uint64_t seed) {
    std::vector<std::uint32_t> pairs(n * count);
    if (count == 0) return pairs;
    parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            RandomStream rng(seed, Purpose::far, i);
            std::uint32_t* chosen = pairs.data() + i * count;
            const std::uint32_t* near = neighbors.data() + i * n_neighbors;
            const auto self = static_cast<std::uint32_t>(i);
            for (std::size_t a = 0; a < count; ++a) {
                chosen[a] = draw(rng, n, [&](std::uint32_t c) {
                    return c != self && !contains(chosen, a, c) && !contains(near, n_neighbors, c);
                });
            }
        }
    });
    return pairs;
}

}  // namespace sorvela::pacmap
