#pragma once
// Buffers of many megabytes that are read at random (the normalised rows, their codes, the
// graph's links) on 2 MiB pages where the kernel offers them. With 4 KiB pages nearly every
// row of a wide matrix sits on a page of its own, and a search that jumps between rows
// misses the translation cache at almost every row; 2 MiB pages take those misses away.
// Smaller buffers come from operator new as usual. Asking for large pages is advice: where
// the kernel declines, the buffer works the same on small pages.
//
// A large page is only cheap to fault in where the memory behind it is at hand. Under some
// hypervisors memory that has lain free for a few seconds goes back to the host, and a
// 2 MiB page of it then costs several milliseconds (over a second a gigabyte, measured on
// an AMD EPYC virtual machine), against well under one for the same bytes on small pages,
// which the guest serves from memory it still holds. So a large buffer is faulted in when
// it is allocated, one large page after the other, and where a page takes longer than
// small pages would, the rest of the buffer goes on small pages.

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace sorvela {

// At least `bytes` on 2 MiB pages where they come cheap (above), faulted in; throws
// std::bad_alloc when there is no memory.
void* allocate_large_pages(std::size_t bytes);
void free_large_pages(void* p) noexcept;

template <class T>
struct LargePageAllocator {
    using value_type = T;
    static constexpr std::size_t kThreshold = std::size_t{8} << 20;  // bytes from which large pages pay

    LargePageAllocator() = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = count * sizeof(T);
        if (bytes < kThreshold) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(allocate_large_pages(bytes));
    }
    void deallocate(T* p, std::size_t count) {
        if (count * sizeof(T) < kThreshold) {
            ::operator delete(p);
        } else {
            free_large_pages(p);
        }
    }
    // Elements are left uninitialised unless a value is given (vector(n) does not clear the
    // buffer first): the code that fills a buffer writes it once.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const LargePageAllocator<U>&) const {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace sorvela
