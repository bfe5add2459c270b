#pragma once
// BLAS through CBLAS, on OpenBLAS. Its kernels sum in an order of their own, chosen for
// the processor they find, so their products only screen and bound: no value a caller
// sees takes its rounding from them (bounds.hpp, fixed_dot.hpp).
//
// All parallelism is our pool's: OpenBLAS is held to one thread, and pool threads call it
// concurrently. The threaded OpenBLAS build supports that; the sequential build hands
// its packing buffers out without a lock (concurrent sgemm calls corrupted each other's
// products with Debian's 0.3.21), so when that build is linked the calls that use
// buffers run one at a time.
//
// Calls that use buffers (gemm) take a work buffer from OpenBLAS, which allocates a
// new one when none is free. If that allocation fails, OpenBLAS 0.3.21 retries forever
// and later releases end the process; so a call that could make it allocate first checks
// that the address space has room, and fails with bad_alloc when it has not (blas.cpp).
//
// Builds of OpenBLAS made to be bundled into Python wheels put a prefix on every symbol
// (scipy_cblas_sgemm, scipy_dsyev_, ...) and declare the prefixed names in their cblas.h,
// so two copies loaded into one process never meet. SORVELA_BLAS_PREFIX names that prefix
// (empty for a system build), and SORVELA_BLAS(name) is the symbol to call.

#include <cblas.h>

#define SORVELA_BLAS_JOIN_(a, b) a##b
#define SORVELA_BLAS_JOIN(a, b) SORVELA_BLAS_JOIN_(a, b)
#ifdef SORVELA_BLAS_PREFIX
#define SORVELA_BLAS(name) SORVELA_BLAS_JOIN(SORVELA_BLAS_PREFIX, name)
#else
#define SORVELA_BLAS(name) name
#endif

#include <cstddef>
#include <mutex>
#include <vector>

namespace sorvela::blas {

// Configures OpenBLAS once; true when calls must be serialised (sequential build).
bool calls_must_be_serialised();
std::mutex& call_mutex();

inline int to_int(std::size_t n) { return static_cast<int>(n); }

// Counts a call that uses a work buffer, for its duration; throws bad_alloc when the call
// could make OpenBLAS allocate a buffer and there is no room for one.
void enter_buffer_call();
void leave_buffer_call();

// Holds call_mutex() for one call when the linked build needs it, and counts the call.
class CallGuard {
public:
    CallGuard() : lock_(call_mutex(), std::defer_lock) {
        if (calls_must_be_serialised()) lock_.lock();
        enter_buffer_call();
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    ~CallGuard() { leave_buffer_call(); }

private:
    std::unique_lock<std::mutex> lock_;
};

// c (m x n) = a (m x dim) times b (n x dim) transposed: c[i][j] = a_i . b_j.
inline void gemm_transposed(const float* a, std::size_t m, const float* b, std::size_t n, std::size_t dim,
                            float* c) {
    if (m == 0 || n == 0) return;
    if (dim == 0) {
        for (std::size_t i = 0; i < m * n; ++i) c[i] = 0.0f;
        return;
    }
    CallGuard guard;
    SORVELA_BLAS(cblas_sgemm)(CblasRowMajor, CblasNoTrans, CblasTrans, to_int(m), to_int(n), to_int(dim), 1.0f, a, to_int(dim),
                b, to_int(dim), 0.0f, c, to_int(n));
}

// The same product in doubles.
inline void gemm_transposed(const double* a, std::size_t m, const double* b, std::size_t n, std::size_t dim,
                            double* c) {
    if (m == 0 || n == 0) return;
    if (dim == 0) {
        for (std::size_t i = 0; i < m * n; ++i) c[i] = 0.0;
        return;
    }
    CallGuard guard;
    SORVELA_BLAS(cblas_dgemm)(CblasRowMajor, CblasNoTrans, CblasTrans, to_int(m), to_int(n), to_int(dim), 1.0, a, to_int(dim), b,
                to_int(dim), 0.0, c, to_int(n));
}

// c (m x n) = op(a) op(b), row-major with leading dimensions: op(a) is m x k (a is k x m
// when a_transposed), op(b) is k x n (b is n x k when b_transposed).
inline void gemm(bool a_transposed, bool b_transposed, std::size_t m, std::size_t n, std::size_t k, const float* a,
                 std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j) c[i * ldc + j] = 0.0f;
        }
        return;
    }
    CallGuard guard;
    SORVELA_BLAS(cblas_sgemm)(CblasRowMajor, a_transposed ? CblasTrans : CblasNoTrans, b_transposed ? CblasTrans : CblasNoTrans,
                to_int(m), to_int(n), to_int(k), 1.0f, a, to_int(lda), b, to_int(ldb), 0.0f, c, to_int(ldc));
}

// Eigenvalues (ascending) and orthonormal eigenvectors of the symmetric n x n matrix a
// (double precision, LAPACK's dsyev from the same OpenBLAS). On return row j of a holds
// the eigenvector of eigenvalue j, or, without `vectors`, nothing of use (the values alone
// cost a fraction). False when the iteration did not converge.
bool symmetric_eigen(std::vector<double>& a, std::size_t n, std::vector<double>& eigenvalues, bool vectors = true);

}  // namespace sorvela::blas
