// The pair correlation estimator: the plain scalar sampling path, the choice
// of the block-wise vector target by CPU, and the normalisation that all
// paths share.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "packfold/domain.hpp"
#include "packfold/ideal_gas.hpp"
#include "packfold/result.hpp"
#include "pair_sampling.hpp"

namespace packfold {

namespace detail {

#if defined(__x86_64__)
extern const SamplingKernels sse2_kernels;
extern const SamplingKernels avx2_kernels;
extern const SamplingKernels avx512_kernels;
#endif

const std::vector<KernelTarget>& kernel_targets() {
    static const std::vector<KernelTarget> targets = [] {
#if defined(__x86_64__)
        // The instruction sets each target's flags (CMakeLists.txt) allow.
        __builtin_cpu_init();
        const bool avx2 = __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
        const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
                            __builtin_cpu_supports("avx512dq") != 0;
        return std::vector<KernelTarget>{
            {"avx512", &avx512_kernels, avx512}, {"avx2", &avx2_kernels, avx2}, {"sse2", &sse2_kernels, true}};
#else
        return std::vector<KernelTarget>{};
#endif
    }();
    return targets;
}

void estimate_pair_correlation(Result& result, std::uint64_t bins, std::uint64_t maximum_number_of_pairs,
                               std::uint64_t random_seed, const SamplingKernels* kernels) {
    const std::vector<Vector3d>& positions = result.positions;
    const Domain& domain = result.domain;

    // Emptied first, so that a failure below leaves no stale or half-built estimate.
    result.pair_correlation_centers.clear();
    result.pair_correlation_values.clear();

    const std::uint64_t n = positions.size();
    if (n <= 1) {
        return;
    }

    const double shortest_edge = std::min(std::min(domain.length_x, domain.length_y), domain.length_z);
    const double r_max = shortest_edge * 0.5;
    const double bin_width = r_max / static_cast<double>(bins);

    if (bins > max_pair_correlation_bins) {
        throw std::invalid_argument("bins must be at most " + std::to_string(max_pair_correlation_bins) + ".");
    }
    std::vector<std::uint64_t> histogram(bins);
    if (bins == 0) {
        return;  // the draws could not land anywhere
    }

    const PairBinning job = make_pair_binning(positions.data(), domain, r_max, bin_width, bins);
    if (kernels != nullptr && bins <= max_bins_for_block_sampling) {
        sample_pairs_into_histogram(*kernels, job, n, maximum_number_of_pairs, random_seed, histogram.data());
    } else {
        std::mt19937_64 generator(random_seed);
        for (std::uint64_t s = 0; s < maximum_number_of_pairs; ++s) {
            const auto [a, b] = draw_pair(n, generator);
            const double distance = std::sqrt(squared_pair_distance(positions[a], positions[b], domain));
            const std::uint64_t bin = bin_of_distance(job, distance);
            if (bin != bins) {
                ++histogram[bin];
            }
        }
    }

    std::vector<double> centers(bins, 0.0);
    std::vector<double> values(bins, 0.0);
    const double density = static_cast<double>(n) / volume(domain);
    // Pairs drawn per particle: with it the divisor is the expected count of
    // an ideal gas, so g(r) tends to 1 for uncorrelated particles.
    const double pairs_per_particle = static_cast<double>(maximum_number_of_pairs) / static_cast<double>(n);
    // A closed box holds less of the shell around a particle near its walls.
    const IdealGasShells shells(domain, bin_width);
    for (std::uint64_t i = 0; i < bins; ++i) {
        const double r_in = static_cast<double>(i) * bin_width;
        const double r_out = static_cast<double>(i + 1) * bin_width;
        centers[i] = (r_in + r_out) * 0.5;
        const double shell = shells.equal_bin_volume(i);
        const double divisor = (shell * density) * pairs_per_particle;
        values[i] = divisor > 0.0 ? static_cast<double>(histogram[i]) / divisor : 0.0;
    }
    result.pair_correlation_centers = std::move(centers);
    result.pair_correlation_values = std::move(values);
}

}  // namespace detail

void Result::compute_pair_correlation_function(std::uint64_t bins, std::uint64_t maximum_number_of_pairs,
                                               std::uint64_t random_seed) {
    static const detail::SamplingKernels* const fastest = [] {
        for (const detail::KernelTarget& target : detail::kernel_targets()) {
            if (target.runs_here) {
                return target.kernels;
            }
        }
        return static_cast<const detail::SamplingKernels*>(nullptr);
    }();
    detail::estimate_pair_correlation(*this, bins, maximum_number_of_pairs, random_seed, fastest);
}

}  // namespace packfold
