#pragma once
// Transparent huge pages for the large arrays the estimator reads at random.

#include <cstddef>
#include <new>

namespace packfold::detail {

// Asks the kernel to back the whole 2 MiB pages inside the `bytes` at `data`
// with huge pages when the array is large enough to gain from it. Call it
// before the first write: pages already touched keep their 4 KiB frames.
// Only advice: does nothing where it is not supported and ignores refusals.
void advise_huge_pages(const void* data, std::size_t bytes);

// Large blocks, 2 MiB aligned and advised onto huge pages before their first
// write, straight from the kernel (nullptr when it has none to give); other
// sizes from operator new. `bytes` must be passed back to release them.
void* allocate_on_huge_pages(std::size_t bytes);
void release_from_huge_pages(void* data, std::size_t bytes) noexcept;

// An allocator for containers that grow while they are read at random all
// over their memory: their large blocks on huge pages.
template <typename T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocate_on_huge_pages(n * sizeof(T)));
    }
    void deallocate(T* data, std::size_t n) noexcept { release_from_huge_pages(data, n * sizeof(T)); }

    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const HugePageAllocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace packfold::detail
