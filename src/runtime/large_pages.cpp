#include "runtime/large_pages.hpp"

#include <chrono>
#include <cstdlib>

#include "runtime/interrupt.hpp"
#include "runtime/parallel.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sorvela {

namespace {

constexpr std::size_t kPage = std::size_t{2} << 20;

// A large page that takes longer than this to fault in costs more than its bytes on small
// pages (a few tenths of a millisecond); one at hand takes a few hundredths.
constexpr auto kSlowPage = std::chrono::microseconds(1000);

// Small pages fault in about twice as fast on two threads as on one; the buffer is often
// filled by the calling thread alone (a conversion from Python). Each part is populated
// by one call where the kernel offers it (Linux 5.14 on), a fifth faster than a write to
// every page (614 MB on two threads of an AMD EPYC virtual machine: 0.097 s against
// 0.121 s); elsewhere every page is written. Advice like the rest: a stop asked for
// meanwhile leaves the pages to whoever writes them first.
void fault_in_small_pages(char* p, std::size_t bytes) {
    constexpr std::size_t kSmallPage = 4096;
    const interrupt::Deferred whole;
    try {
        parallel::for_chunks(bytes / kSmallPage, kPage / kSmallPage * 16, [p](std::size_t begin, std::size_t end) {
#if defined(__linux__)
#if defined(MADV_POPULATE_WRITE)
            constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
            constexpr int kPopulateWrite = 23;  // Linux's value, which older headers lack
#endif
            if (madvise(p + begin * kSmallPage, (end - begin) * kSmallPage, kPopulateWrite) == 0) return;
#endif
            auto* at = static_cast<volatile char*>(p);
            for (std::size_t page = begin; page < end; ++page) at[page * kSmallPage] = 0;
        });
    } catch (...) {
    }
}

}  // namespace

void* allocate_large_pages(std::size_t bytes) {
    const std::size_t rounded = (bytes + kPage - 1) / kPage * kPage;
    void* p = std::aligned_alloc(kPage, rounded);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    // Advice only: where it is refused the buffer works the same on small pages.
    if (madvise(p, rounded, MADV_HUGEPAGE) == 0) {
        auto* bytes_at = static_cast<volatile char*>(p);
        for (std::size_t at = 0; at < rounded; at += kPage) {
            const auto start = std::chrono::steady_clock::now();
            bytes_at[at] = 0;  // the whole large page, or one small page where none was given
            if (std::chrono::steady_clock::now() - start > kSlowPage) {
                char* rest = static_cast<char*>(p) + at + kPage;
                const std::size_t rest_bytes = rounded - at - kPage;
                madvise(rest, rest_bytes, MADV_NOHUGEPAGE);
                fault_in_small_pages(rest, rest_bytes);
                break;
            }
        }
    }
#endif
    return p;
}

void free_large_pages(void* p) noexcept { std::free(p); }

}  // namespace sorvela
