#include "distance/blas.hpp"

namespace sorvela::blas {

bool calls_must_be_serialised() {
    static const bool serialised = [] {
        openblas_set_num_threads(1);
        return openblas_get_parallel() == 0;
    }();
    return serialised;
}

std::mutex& call_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace sorvela::blas
