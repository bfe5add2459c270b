// Where the 2D layout's time goes: every phase of the layout run alone on the same rows,
// with its wall and processor time, and a checksum of the layout (to see that a faster
// build gives the same bits).
//
//   bench_layout_phases FILE [REPEAT]
//
// FILE as for bench_neighbors: two little-endian uint64 (rows, width), then rows x width
// float32. The phases are those of fit_transform with the default settings; each runs
// REPEAT times (default 1) and the smallest processor time is kept. Prints one JSON line.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "matrix_file.hpp"
#include "pacmap/neighbors.hpp"
#include "pacmap/optimizer.hpp"
#include "pacmap/pacmap.hpp"
#include "pacmap/pairs.hpp"
#include "pacmap/preprocess.hpp"

using namespace sorvela::pacmap;
using sorvela::Matrix;

namespace {

struct Phase {
    std::string name;
    double wall_s = std::numeric_limits<double>::infinity();
    double cpu_s = std::numeric_limits<double>::infinity();
};

std::vector<Phase> phases;
int repeat = 1;

// Runs f repeat times; keeps the last result and the smallest times.
template <class F>
auto timed(const char* name, F&& f) {
    Phase p{name};
    decltype(f()) result{};
    for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpu = std::clock();
        result = f();
        p.cpu_s = std::min(p.cpu_s, double(std::clock() - cpu) / CLOCKS_PER_SEC);
        p.wall_s = std::min(p.wall_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    phases.push_back(p);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [REPEAT]\n", argv[0]);
        return 2;
    }
    if (argc == 3) repeat = std::max(1, std::atoi(argv[2]));
    MatrixFile file;
    if (!read_matrix_file(argv[1], file)) return 1;
    const std::size_t n = file.n, d = file.d;
    std::vector<float>& x = file.x;
    if (n < 16) {
        std::fprintf(stderr, "%s: fewer than 16 rows\n", argv[1]);
        return 1;
    }

    const Settings settings;
    const auto y = timed("normalise", [&] { return normalise(x.data(), n, d); });
    const PairCounts counts = effective_counts(n, settings);
    const std::size_t k = std::min(counts.neighbors + 50, n - 1);
    const Candidates candidates = timed("candidates", [&] {
        return n < settings.approximate_threshold ? exact_candidates(y.data(), n, d, k)
                                                  : approximate_candidates(y.data(), n, d, k, settings.hnsw);
    });
    Pairs pairs;
    pairs.counts = counts;
    pairs.neighbors = timed("neighbor_pairs", [&] { return neighbor_pairs(candidates, n, counts.neighbors); });
    pairs.mid_near = timed("mid_near_pairs", [&] { return mid_near_pairs(y.data(), n, d, counts.mid_near, settings.seed); });
    pairs.far = timed("far_pairs", [&] {
        return far_pairs(n, pairs.neighbors, counts.neighbors, counts.far, settings.seed);
    });
    const Matrix layout = timed("optimise", [&] {
        Matrix l = initial_layout(n, settings.init_seed);
        optimise(l, pairs, settings);
        return l;
    });

    // FNV-1a over the layout's bytes.
    std::uint64_t checksum = 0xcbf29ce484222325ull;
    for (const float v : layout.values) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int b = 0; b < 4; ++b) checksum = (checksum ^ ((bits >> (8 * b)) & 0xff)) * 0x100000001b3ull;
    }
    std::printf("{\"rows\": %zu, \"width\": %zu, \"k\": %zu, \"checksum\": \"%016llx\"", n, d, k,
                static_cast<unsigned long long>(checksum));
    double wall = 0, cpu = 0;
    for (const Phase& p : phases) {
        std::printf(", \"%s\": [%.3f, %.3f]", p.name.c_str(), p.wall_s, p.cpu_s);
        wall += p.wall_s;
        cpu += p.cpu_s;
    }
    std::printf(", \"total\": [%.3f, %.3f]}\n", wall, cpu);
    return 0;
}
