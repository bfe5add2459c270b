#pragma once
// The process-wide data-parallel pool (OpenMP on LLVM's libomp, default size).
//
// Work is cut into chunks whose boundaries depend only on n and the grain, never on the
// number of threads, so a caller that reduces per chunk and then combines the chunk
// results in chunk order gets the same bits with any thread count. Exceptions thrown by
// a chunk are carried back to the calling thread: the first one is re-thrown after every
// chunk has finished (chunks not yet started are skipped once one has failed). Every
// chunk starts with an interrupt poll (interrupt.hpp), on the pool threads too, so a call
// asked to stop skips its remaining chunks.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

#include "runtime/interrupt.hpp"

namespace sorvela::parallel {

// Number of threads a parallel region started from here would use.
std::size_t max_threads();

// Parallel regions started from this thread use `count` threads from now on (at least 1).
void set_max_threads(std::size_t count);

// True when called from inside a parallel region (nested regions run serially).
bool in_parallel();

// Calls body(begin, end) for the chunks [c * grain, min(n, (c + 1) * grain)) of [0, n).
// Runs on the calling thread alone when there is a single chunk or when already inside
// a parallel region.
template <class Body>
void for_chunks(std::size_t n, std::size_t grain, Body&& body) {
    if (n == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t chunks = (n + grain - 1) / grain;
    if (chunks == 1 || in_parallel() || max_threads() == 1) {
        for (std::size_t c = 0; c < chunks; ++c) {
            interrupt::poll();
            body(c * grain, std::min(n, (c + 1) * grain));
        }
        return;
    }
    std::exception_ptr error;
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    interrupt::State* const call = interrupt::current();
    const long long count = static_cast<long long>(chunks);
#pragma omp parallel
    {
        const interrupt::Adopt adopt(call);
#pragma omp for schedule(dynamic, 1)
        for (long long c = 0; c < count; ++c) {
            if (failed.load(std::memory_order_relaxed)) continue;
            const std::size_t begin = static_cast<std::size_t>(c) * grain;
            try {
                interrupt::poll();
                body(begin, std::min(n, begin + grain));
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    if (error) std::rethrow_exception(error);
}

// Calls body(i) for every i in [0, n), grouped into chunks of `grain` indices.
template <class Body>
void for_each_index(std::size_t n, std::size_t grain, Body&& body) {
    for_chunks(n, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
    });
}

}  // namespace sorvela::parallel
