#pragma once
// Transparent huge pages for the large arrays the estimator reads at random.

#include <cstddef>

namespace packfold::detail {

// Asks the kernel to back the whole 2 MiB pages inside the `bytes` at `data`
// with huge pages when the array is large enough to gain from it. Call it
// before the first write: pages already touched keep their 4 KiB frames.
// Only advice: does nothing where it is not supported and ignores refusals.
void advise_huge_pages(const void* data, std::size_t bytes);

}  // namespace packfold::detail
