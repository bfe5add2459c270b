// The layout's approximate neighbour search alone, against the exact blocked search of
// the same rows: wall and processor time of each and the recall of the approximate
// candidates (the share of them within the exact k-th distance, so ties count as found).
//
//   bench_neighbors FILE K [M EF_CONSTRUCTION]
//
// FILE holds two little-endian uint64 (rows, width) and then rows x width float32. The
// rows are normalised as the layout does before either search runs. Prints one JSON line.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "matrix_file.hpp"
#include "pacmap/neighbors.hpp"
#include "pacmap/pacmap.hpp"
#include "pacmap/preprocess.hpp"

using namespace sorvela::pacmap;

namespace {

struct Timed {
    Candidates result;
    double wall_s, cpu_s;
};

template <class F>
Timed timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu = std::clock();
    Candidates result = f();
    return {std::move(result), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            double(std::clock() - cpu) / CLOCKS_PER_SEC};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s FILE K [M EF_CONSTRUCTION]\n", argv[0]);
        return 2;
    }
    MatrixFile file;
    if (!read_matrix_file(argv[1], file)) return 1;
    const std::size_t n = file.n, d = file.d;
    std::vector<float>& x = file.x;
    const std::size_t k = std::strtoul(argv[2], nullptr, 10);
    if (k == 0 || k >= n) {
        std::fprintf(stderr, "%s: k outside [1, rows)\n", argv[1]);
        return 1;
    }

    const auto y = normalise(x.data(), n, d);
    x = {};
    HnswSettings settings;
    if (argc == 5) {
        settings.m = std::strtoul(argv[3], nullptr, 10);
        settings.ef_construction = std::strtoul(argv[4], nullptr, 10);
    }
    const Timed approx = timed([&] { return approximate_candidates(y.data(), n, d, k, settings); });
    const Timed exact = timed([&] { return exact_candidates(y.data(), n, d, k); });
    std::size_t hits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float kth = exact.result.distance[i * k + k - 1];
        for (std::size_t t = 0; t < k; ++t) hits += approx.result.distance[i * k + t] <= kth;
    }
    std::printf("{\"rows\": %zu, \"width\": %zu, \"k\": %zu, \"approximate_s\": %.3f, \"approximate_cpu_s\": %.3f, "
                "\"exact_s\": %.3f, \"exact_cpu_s\": %.3f, \"recall\": %.5f}\n",
                n, d, k, approx.wall_s, approx.cpu_s, exact.wall_s, exact.cpu_s, double(hits) / double(n * k));
    return 0;
}
