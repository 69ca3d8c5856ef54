#pragma once
// Internal: the estimator's sampling paths, for tests that must run each one.
// Result::compute_pair_correlation_function takes the fastest path the CPU
// offers; all paths give bit-identical results.

#include <cstdint>
#include <vector>

#include "packfold/result.hpp"

namespace packfold {

enum class KernelPath {
    scalar,  // one pair at a time through sample_pair_distance
    sse2,    // block-wise sampler, two-lane kernels (x86-64 only)
    avx2,    // block-wise sampler, four-lane kernels (x86-64 CPUs with AVX2)
    avx512,  // block-wise sampler, eight-lane kernels (x86-64 CPUs with AVX-512 F, VL, DQ)
};

bool kernel_path_available(KernelPath path);

// The path that compute_pair_correlation_function uses on this CPU.
KernelPath fastest_kernel_path();

// compute_pair_correlation_function on a chosen path; throws
// std::invalid_argument when the path is not available here.
void compute_pair_correlation_with(Result& result, std::uint64_t bins, std::uint64_t maximum_number_of_pairs,
                                   std::uint64_t random_seed, KernelPath path);

// The first `pair_count` index pairs the estimator draws on `path` for
// `particle_count` (>= 2) particles with the seed `random_seed`, as a then b
// of each pair. Throws std::invalid_argument like compute_pair_correlation_with.
std::vector<std::uint64_t> draw_index_pairs(std::uint64_t particle_count, std::uint64_t pair_count,
                                            std::uint64_t random_seed, KernelPath path);

}  // namespace packfold
