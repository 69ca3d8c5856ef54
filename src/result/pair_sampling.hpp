#pragma once
// Internal to the estimator: the one-pair distance arithmetic shared by every
// path, and the block-wise sampler that the SIMD paths plug their kernels into.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "packfold/domain.hpp"
#include "packfold/vector3d.hpp"

namespace packfold::detail {

// One shift at most: a component of exactly half the edge stays as it is.
inline double minimum_image(double delta, double length) {
    const double half = length * 0.5;
    if (delta > half) {
        return delta - length;
    }
    if (delta < -half) {
        return delta + length;
    }
    return delta;
}

// (dx * dx + dy * dy) + dz * dz of the displacement b - a.
inline double squared_pair_distance(const Vector3d& a, const Vector3d& b, const Domain& domain) {
    double dx = b.x - a.x;
    double dy = b.y - a.y;
    double dz = b.z - a.z;
    if (domain.periodic) {
        dx = minimum_image(dx, domain.length_x);
        dy = minimum_image(dy, domain.length_y);
        dz = minimum_image(dz, domain.length_z);
    }
    return (dx * dx + dy * dy) + dz * dz;
}

inline double pair_distance(const Vector3d& a, const Vector3d& b, const Domain& domain) {
    return std::sqrt(squared_pair_distance(a, b, domain));
}

// The smallest squared distance s from which on sqrt(s) >= r_max is certain:
// the correctly rounded square root is monotonic, so skipping the pairs with
// s >= cutoff skips only pairs that are not counted. Zero when nothing can be
// counted (r_max not positive, or NaN).
inline double squared_distance_cutoff(double r_max) {
    if (!(r_max > 0.0)) {
        return 0.0;
    }
    double cutoff = r_max * r_max;
    while (std::sqrt(cutoff) < r_max) {
        cutoff = std::nextafter(cutoff, std::numeric_limits<double>::infinity());
    }
    return cutoff;
}

// The vector kernels convert bin indices exactly only below 2^51; larger bin
// counts (which no real histogram reaches) take the scalar path.
constexpr std::uint64_t max_bins_for_block_sampling = std::uint64_t{1} << 51;

// What the kernels need to turn a pair into a histogram bin.
struct PairBinning {
    const Vector3d* positions;
    Domain domain;
    double r_max;
    double bin_width;
    double bin_limit;       // bins as a double
    std::uint64_t bins;     // also the "not counted" marker
    double squared_cutoff;  // squared_distance_cutoff(r_max)
    // 1 / bin_width when a product with it, checked for its distance from
    // the next integers, may stand in for the division (see the kernels);
    // 0 when every quotient has to be divided out.
    double inverse_width;
};

inline PairBinning make_pair_binning(const Vector3d* positions, const Domain& domain, double r_max,
                                     double bin_width, std::uint64_t bins) {
    const double inverse = 1.0 / bin_width;
    const bool reciprocal_usable = bin_width > 0.0 && std::isnormal(bin_width) && std::isnormal(inverse);
    return PairBinning{positions, domain, r_max, bin_width, static_cast<double>(bins), bins,
                       squared_distance_cutoff(r_max), reciprocal_usable ? inverse : 0.0};
}

// The scalar binning rule: the bin of a distance, or `bins` when it is not counted.
inline std::uint64_t bin_of_distance(const PairBinning& job, double distance) {
    if (distance < job.r_max) {
        // Comparing before truncating drops exactly the indices >= bins
        // and never converts an out-of-range double.
        const double scaled = distance / job.bin_width;
        if (scaled < job.bin_limit) {
            return static_cast<std::uint64_t>(scaled);
        }
    }
    return job.bins;
}

// Most pairs one bin_pairs call takes.
constexpr std::size_t max_pairs_per_call = 128;
// Entries bin_pairs may write: it may round its count up to whole vectors
// of up to eight lanes.
constexpr std::size_t bins_out_capacity = max_pairs_per_call + 8;

// A path's vector code.
struct SamplingKernels {
    // Regenerates the mt19937_64 state `words` (aligned to 64 bytes) and
    // writes, for each of its 312 tempered outputs x, the high word of x * n
    // to `indices`: the 312 bounded draws, provided the multiply-and-reject
    // method rejects none of them. Returns false when it might have rejected
    // one; the caller then redoes the block from `words`.
    bool (*draw_block)(std::uint64_t* words, std::uint64_t n, std::uint64_t threshold, std::uint64_t* indices);

    // Whether one of `count` pairs, pair i being (pairs[2i], pairs[2i+1]),
    // has two equal indices.
    bool (*has_equal_pair)(const std::uint64_t* pairs, std::size_t count);

    // Takes `count` (at most max_pairs_per_call) pairs, pair i being
    // (pairs[2i], pairs[2i+1]), and writes to `bins_out` the bin of every
    // pair that is counted, along with `bins` entries for some that are not,
    // in any order; returns the number of entries. Meanwhile prefetches the
    // positions of the `ahead_count` pairs at `ahead`.
    std::size_t (*bin_pairs)(const PairBinning& job, const std::uint64_t* pairs, std::size_t count,
                             const std::uint64_t* ahead, std::size_t ahead_count, std::uint64_t* bins_out);
};

inline bool has_equal_pair_scalar(const std::uint64_t* pairs, std::size_t count) {
    std::uint64_t equal = 0;
    for (std::size_t i = 0; i < count; ++i) {
        equal |= static_cast<std::uint64_t>(pairs[2 * i] == pairs[2 * i + 1]);
    }
    return equal != 0;
}

#if defined(__x86_64__)
extern const SamplingKernels sse2_kernels;
extern const SamplingKernels avx2_kernels;
extern const SamplingKernels avx512_kernels;
bool cpu_has_avx2();
bool cpu_has_avx512();  // F, VL and DQ
#endif

// Writes the first `pair_count` pairs that sample_pairs_into_histogram draws,
// as a then b of each pair, to `pairs`.
void draw_pairs(const SamplingKernels& kernels, std::uint64_t particle_count, std::uint64_t seed,
                std::uint64_t* pairs, std::size_t pair_count);

// Draws `pair_count` pairs of different indices below `particle_count` (>= 2)
// exactly as the one-pair function does from an mt19937_64 seeded with
// `seed`, and adds each counted pair to `histogram` (job.bins counters).
void sample_pairs_into_histogram(const SamplingKernels& kernels, const PairBinning& job,
                                 std::uint64_t particle_count, std::uint64_t pair_count, std::uint64_t seed,
                                 std::uint64_t* histogram);

}  // namespace packfold::detail
