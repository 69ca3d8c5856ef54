// Pair sampling reads two random position records per pair. With 4 KiB pages
// nearly every such read (and every prefetch of one) misses the TLB once the
// positions outgrow a few megabytes, and the page walks, costly under nested
// paging and few at a time, keep the prefetches from overlapping. With 2 MiB
// pages a few hundred TLB entries cover the positions of 10^7 particles.
#include "huge_pages.hpp"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace packfold::detail {

namespace {

constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{1} << 21;
// Smaller arrays cover too few huge pages for the advice to matter.
constexpr std::size_t min_bytes_to_advise = std::size_t{4} << 20;

}  // namespace

void advise_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (data == nullptr || bytes < min_bytes_to_advise) {
        return;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge_page_bytes - 1);
    if (first < last) {
        // Advice only: after a refusal the array stays on ordinary pages, merely slower.
        static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
    }
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

// AddressSanitizer watches only what operator new hands out: instrumented
// builds keep to it.
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
#define PACKFOLD_MAPS_HUGE_PAGES 1

namespace {

std::size_t whole_huge_pages(std::size_t bytes) {
    return (bytes + (huge_page_bytes - 1)) & ~static_cast<std::size_t>(huge_page_bytes - 1);
}

}  // namespace
#endif

void* allocate_on_huge_pages(std::size_t bytes) {
#if defined(PACKFOLD_MAPS_HUGE_PAGES)
    if (bytes >= min_bytes_to_advise && bytes <= static_cast<std::size_t>(-1) / 2) {
        // Mapped with a huge page to spare, whose unaligned ends are given back.
        const std::size_t kept = whole_huge_pages(bytes);
        const std::size_t mapped = kept + huge_page_bytes;
        void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            throw std::bad_alloc();
        }
        const auto start = reinterpret_cast<std::uintptr_t>(map);
        const std::uintptr_t first = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
        if (first > start) {
            munmap(map, first - start);
        }
        const std::uintptr_t tail = start + mapped - (first + kept);
        if (tail > 0) {
            munmap(reinterpret_cast<void*>(first + kept), tail);
        }
        // Advice only: after a refusal the block stays on ordinary pages, merely slower.
        static_cast<void>(madvise(reinterpret_cast<void*>(first), kept, MADV_HUGEPAGE));
        return reinterpret_cast<void*>(first);
    }
#endif
    return ::operator new(bytes);
}

void release_from_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(PACKFOLD_MAPS_HUGE_PAGES)
    if (bytes >= min_bytes_to_advise && bytes <= static_cast<std::size_t>(-1) / 2) {
        munmap(data, whole_huge_pages(bytes));
        return;
    }
#endif
    ::operator delete(data, bytes);
}

}  // namespace packfold::detail
