/*
 * Wraps the OpenMP thread settings that for_chunks consults before it opens a region.
 */
#include "runtime/parallel.hpp"

#include <omp.h>

#include <algorithm>

namespace sorvela::parallel {

std::size_t max_threads() {
    const int threads = omp_get_max_threads();
    return threads > 0 ? static_cast<std::size_t>(threads) : 1;
}

void set_max_threads(std::size_t count) {
    // Clamped before narrowing to int: 0 becomes 1, larger counts stop at 65536.
    omp_set_num_threads(static_cast<int>(std::clamp<std::size_t>(count, 1, 1 << 16)));
}

bool in_parallel() { return omp_in_parallel() != 0; }

}  // namespace sorvela::parallel
