#include "runtime/parallel.hpp"

#include <omp.h>

namespace sorvela::parallel {

std::size_t max_threads() {
    const int threads = omp_get_max_threads();
    return threads > 0 ? static_cast<std::size_t>(threads) : 1;
}

bool in_parallel() { return omp_in_parallel() != 0; }

}  // namespace sorvela::parallel
