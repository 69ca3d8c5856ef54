// Pair sampling reads two random position records per pair. With 4 KiB pages
// nearly every such read (and every prefetch of one) misses the TLB once the
// positions outgrow a few megabytes, and the page walks, costly under nested
// paging and few at a time, keep the prefetches from overlapping. With 2 MiB
// pages a few hundred TLB entries cover the positions of 10^7 particles.
#include "huge_pages.hpp"

#include <cstdint>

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

}  // namespace packfold::detail
