#include "distance/blas.hpp"

#include <sys/mman.h>

#include <atomic>
#include <new>

// LAPACK's Fortran entry point; the trailing arguments are the lengths of the two
// one-character strings.
extern "C" void SORVELA_BLAS(dsyev_)(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
                                     double* w, double* work, const int* lwork, int* info, std::size_t jobz_length,
                                     std::size_t uplo_length);

namespace sorvela::blas {

bool calls_must_be_serialised() {
    static const bool serialised = [] {
        SORVELA_BLAS(openblas_set_num_threads)(1);
        return SORVELA_BLAS(openblas_get_parallel)() == 0;
    }();
    return serialised;
}

std::mutex& call_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Room for OpenBLAS's work buffers. Depending on its build, OpenBLAS keeps one table of
// buffers for all threads, allocating one when more calls run at once than ever before,
// or one table per thread, allocating at the thread's first call. Only such calls check
// for room: they map (writable, untouched) and release twice the largest buffer it takes
// on x86-64 (128 MiB), so the check also holds where the kernel counts committed memory.
// Buffers once allocated are kept, so later calls need no room.
namespace {

constexpr std::size_t kBufferRoom = std::size_t{256} << 20;

std::atomic<int> g_calls{0};       // buffer calls under way
std::atomic<int> g_most_calls{0};  // the most ever under way at once that found room
std::mutex g_room_mutex;           // held while checking for room
thread_local bool t_found_room = false;

bool address_space_has_room() {
    void* p = mmap(nullptr, kBufferRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, kBufferRoom);
    return true;
}

}  // namespace

void enter_buffer_call() {
    const int calls = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (t_found_room && calls <= g_most_calls.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(g_room_mutex);
    if (t_found_room && calls <= g_most_calls.load(std::memory_order_relaxed)) return;
    if (!address_space_has_room()) {
        g_calls.fetch_sub(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    t_found_room = true;
    if (calls > g_most_calls.load(std::memory_order_relaxed)) g_most_calls.store(calls, std::memory_order_relaxed);
}

void leave_buffer_call() { g_calls.fetch_sub(1, std::memory_order_relaxed); }

bool symmetric_eigen(std::vector<double>& a, std::size_t n, std::vector<double>& eigenvalues, bool vectors) {
    eigenvalues.assign(n, 0.0);
    if (n == 0) return true;
    const int size = to_int(n);
    int info = 0;
    int lwork = -1;
    double query = 0.0;
    CallGuard guard;
    // Column-major for LAPACK: the row-major symmetric matrix is its own transpose, and
    // the eigenvectors come back as columns, which read as rows here.
    const char* job = vectors ? "V" : "N";
    SORVELA_BLAS(dsyev_)(job, "U", &size, a.data(), &size, eigenvalues.data(), &query, &lwork, &info, 1, 1);
    if (info != 0) return false;
    lwork = static_cast<int>(query);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    SORVELA_BLAS(dsyev_)(job, "U", &size, a.data(), &size, eigenvalues.data(), work.data(), &lwork, &info, 1, 1);
    return info == 0;
}

}  // namespace sorvela::blas
