// The pair correlation estimator: the one-pair function, the plain scalar
// sampling path, the dispatch to the block-wise SIMD paths, and the
// normalisation that all paths share.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "packfold/result.hpp"
#include "pair_correlation_paths.hpp"
#include "pair_sampling.hpp"

namespace packfold {

namespace {

// 4*pi/3 rounded to the nearest double.
constexpr double sphere_volume_factor = 4.1887902047863905;

// Uniform index in [0, n) by Lemire's multiply-and-reject method.
std::uint64_t bounded_draw(std::mt19937_64& generator, std::uint64_t n) {
    unsigned __int128 product = static_cast<unsigned __int128>(generator()) * n;
    auto low = static_cast<std::uint64_t>(product);
    if (low < n) {
        const std::uint64_t threshold = (0 - n) % n;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(generator()) * n;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

// One ordered pair of different indices; both are drawn again after a tie.
std::pair<std::uint64_t, std::uint64_t> draw_pair(std::uint64_t n, std::mt19937_64& generator) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    do {
        a = bounded_draw(generator, n);
        b = bounded_draw(generator, n);
    } while (a == b);
    return {a, b};
}

void require_available(KernelPath path) {
    if (!kernel_path_available(path)) {
        throw std::invalid_argument("This kernel path is not available on this machine.");
    }
}

#if defined(__x86_64__)
KernelPath detect_fastest_kernel_path() {
    if (detail::cpu_has_avx512()) {
        return KernelPath::avx512;
    }
    return detail::cpu_has_avx2() ? KernelPath::avx2 : KernelPath::sse2;
}

const detail::SamplingKernels& kernels_of(KernelPath path) {
    switch (path) {
    case KernelPath::avx512:
        return detail::avx512_kernels;
    case KernelPath::avx2:
        return detail::avx2_kernels;
    default:
        return detail::sse2_kernels;
    }
}
#else
KernelPath detect_fastest_kernel_path() { return KernelPath::scalar; }
#endif

}  // namespace

double sample_pair_distance(std::uint64_t n,
                            const std::vector<Vector3d>& positions,
                            std::mt19937_64& generator,
                            const Domain& domain) {
    const auto [a, b] = draw_pair(n, generator);
    return detail::pair_distance(positions[a], positions[b], domain);
}

bool kernel_path_available(KernelPath path) {
    switch (path) {
    case KernelPath::scalar:
        return true;
#if defined(__x86_64__)
    case KernelPath::sse2:
        return true;
    case KernelPath::avx2:
        return detail::cpu_has_avx2();
    case KernelPath::avx512:
        return detail::cpu_has_avx512();
#endif
    default:
        return false;
    }
}

KernelPath fastest_kernel_path() {
    static const KernelPath fastest = detect_fastest_kernel_path();
    return fastest;
}

void Result::compute_pair_correlation_function(std::uint64_t bins,
                                               std::uint64_t maximum_number_of_pairs,
                                               std::uint64_t random_seed) {
    compute_pair_correlation_with(*this, bins, maximum_number_of_pairs, random_seed, fastest_kernel_path());
}

void compute_pair_correlation_with(Result& result, std::uint64_t bins, std::uint64_t maximum_number_of_pairs,
                                   std::uint64_t random_seed, KernelPath path) {
    require_available(path);
    const std::vector<Vector3d>& positions = result.positions;
    const Domain& domain = result.domain;
    std::vector<double>& pair_correlation_centers = result.pair_correlation_centers;
    std::vector<double>& pair_correlation_values = result.pair_correlation_values;

    // Emptied first, so that a failure below leaves no stale or half-built estimate.
    pair_correlation_centers.clear();
    pair_correlation_values.clear();

    const std::uint64_t n = positions.size();
    if (n <= 1) {
        return;
    }

    const double shortest_edge = std::min(std::min(domain.length_x, domain.length_y), domain.length_z);
    const double r_max = shortest_edge * 0.5;
    const double bin_width = r_max / static_cast<double>(bins);

    std::vector<std::uint64_t> histogram(bins);  // length_error from 2^60 counters on
    if (bins == 0) {
        return;  // the draws could not land anywhere
    }

    const detail::PairBinning job = detail::make_pair_binning(positions.data(), domain, r_max, bin_width, bins);
    if (path == KernelPath::scalar || bins > detail::max_bins_for_block_sampling) {
        std::mt19937_64 generator(random_seed);
        for (std::uint64_t s = 0; s < maximum_number_of_pairs; ++s) {
            const double distance = sample_pair_distance(n, positions, generator, domain);
            const std::uint64_t bin = detail::bin_of_distance(job, distance);
            if (bin != bins) {
                ++histogram[bin];
            }
        }
    } else {
#if defined(__x86_64__)
        detail::sample_pairs_into_histogram(kernels_of(path), job, n, maximum_number_of_pairs, random_seed,
                                            histogram.data());
#endif
    }

    std::vector<double> centers(bins, 0.0);
    std::vector<double> values(bins, 0.0);
    const double density =
        static_cast<double>(n) / ((domain.length_x * domain.length_y) * domain.length_z);
    // Pairs drawn per particle: with it the divisor is the expected count of
    // an ideal gas, so g(r) tends to 1 for uncorrelated particles.
    const double pairs_per_particle =
        static_cast<double>(maximum_number_of_pairs) / static_cast<double>(n);
    for (std::uint64_t i = 0; i < bins; ++i) {
        const double r_in = static_cast<double>(i) * bin_width;
        const double r_out = static_cast<double>(i + 1) * bin_width;
        centers[i] = (r_in + r_out) * 0.5;
        const double shell = (r_out * r_out) * r_out - (r_in * r_in) * r_in;
        const double divisor = ((shell * sphere_volume_factor) * density) * pairs_per_particle;
        values[i] = divisor > 0.0 ? static_cast<double>(histogram[i]) / divisor : 0.0;
    }
    pair_correlation_centers = std::move(centers);
    pair_correlation_values = std::move(values);
}

std::vector<std::uint64_t> draw_index_pairs(std::uint64_t particle_count, std::uint64_t pair_count,
                                            std::uint64_t random_seed, KernelPath path) {
    require_available(path);
    if (particle_count < 2) {
        throw std::invalid_argument("Pairs of different indices need at least two particles.");
    }
    if (pair_count > std::vector<std::uint64_t>().max_size() / 2) {
        throw std::length_error("Too many pairs to hold their indices.");  // 2 * pair_count would wrap
    }
    std::vector<std::uint64_t> pairs(2 * pair_count);
    if (path == KernelPath::scalar) {
        std::mt19937_64 generator(random_seed);
        for (std::uint64_t i = 0; i < pair_count; ++i) {
            std::tie(pairs[2 * i], pairs[2 * i + 1]) = draw_pair(particle_count, generator);
        }
        return pairs;
    }
#if defined(__x86_64__)
    detail::draw_pairs(kernels_of(path), particle_count, random_seed, pairs.data(), pair_count);
#endif
    return pairs;
}

}  // namespace packfold
