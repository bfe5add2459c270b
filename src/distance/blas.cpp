#include "distance/blas.hpp"

// LAPACK's Fortran entry point; the trailing arguments are the lengths of the two
// one-character strings.
extern "C" void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
                       double* work, const int* lwork, int* info, std::size_t jobz_length, std::size_t uplo_length);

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

bool symmetric_eigen(std::vector<double>& a, std::size_t n, std::vector<double>& eigenvalues) {
    eigenvalues.assign(n, 0.0);
    if (n == 0) return true;
    const int size = to_int(n);
    int info = 0;
    int lwork = -1;
    double query = 0.0;
    CallGuard guard;
    // Column-major for LAPACK: the row-major symmetric matrix is its own transpose, and
    // the eigenvectors come back as columns, which read as rows here.
    dsyev_("V", "U", &size, a.data(), &size, eigenvalues.data(), &query, &lwork, &info, 1, 1);
    if (info != 0) return false;
    lwork = static_cast<int>(query);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dsyev_("V", "U", &size, a.data(), &size, eigenvalues.data(), work.data(), &lwork, &info, 1, 1);
    return info == 0;
}

}  // namespace sorvela::blas
