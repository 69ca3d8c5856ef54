#pragma once
// Internal to the estimator (and to the tests, which build against it): the
// one-pair draw and distance shared by every path, the index queue of the
// block-wise sampler, and the interface its per-target vector kernels fill.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "mt19937_64_block.hpp"
#include "packfold/domain.hpp"
#include "packfold/result.hpp"
#include "packfold/vector3d.hpp"

namespace packfold::detail {

// Uniform index in [0, n) by Lemire's multiply-and-reject method.
inline std::uint64_t bounded_draw(std::mt19937_64& generator, std::uint64_t n) {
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

// One ordered pair of different indices below n (>= 2); both are drawn
// again after a tie.
inline std::pair<std::uint64_t, std::uint64_t> draw_pair(std::uint64_t n, std::mt19937_64& generator) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    do {
        a = bounded_draw(generator, n);
        b = bounded_draw(generator, n);
    } while (a == b);
    return {a, b};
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

inline PairBinning make_pair_binning(const Vector3d* positions, const Domain& domain, double r_max, double bin_width,
                                     std::uint64_t bins) {
    const double inverse = 1.0 / bin_width;
    const bool reciprocal_usable = bin_width > 0.0 && std::isnormal(bin_width) && std::isnormal(inverse);
    return PairBinning{positions,
                       domain,
                       r_max,
                       bin_width,
                       static_cast<double>(bins),
                       bins,
                       squared_distance_cutoff(r_max),
                       reciprocal_usable ? inverse : 0.0};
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

// The vector code of one target (pair_kernels.cpp).
struct SamplingKernels {
    // Regenerates the mt19937_64 state `words` (aligned to 64 bytes) and
    // writes, for each of its 312 tempered outputs x, the high word of x * n
    // to `indices`: the 312 bounded draws, provided the multiply-and-reject
    // method rejects none of them. Returns false when it might have rejected
    // one, or when n needs more than 32 bits; the caller then redoes the
    // block from `words`.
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

// Draws `pair_count` pairs of different indices below `particle_count` (>= 2)
// exactly as the one-pair draw does from an mt19937_64 seeded with `seed`,
// and adds each counted pair to `histogram` (job.bins counters).
void sample_pairs_into_histogram(const SamplingKernels& kernels, const PairBinning& job, std::uint64_t particle_count,
                                 std::uint64_t pair_count, std::uint64_t seed, std::uint64_t* histogram);

// A vector target: its kernels, and whether this CPU runs them.
struct KernelTarget {
    const char* name;
    const SamplingKernels* kernels;
    bool runs_here;
};

// The targets built for this architecture, widest first (none off x86-64).
const std::vector<KernelTarget>& kernel_targets();

// The estimator on chosen kernels; nullptr takes the scalar path, one pair
// at a time through std::mt19937_64. Every path gives the same results.
void estimate_pair_correlation(Result& result, std::uint64_t bins, std::uint64_t maximum_number_of_pairs,
                               std::uint64_t random_seed, const SamplingKernels* kernels);

// Pairs drawn but not yet binned, in drawing order, as the stream of drawn
// indices: pair i is (index 2i, index 2i + 1). An index still waiting for
// its partner may follow the last pair. Its buffers are allocated once, on
// the heap (a thread's stack may be as small as 32 KiB).
class PairQueue {
public:
    static constexpr std::size_t capacity = 2048;  // pairs
    // A block yields at most 156 pairs: 312 outputs plus one index left over.
    static constexpr std::size_t max_pairs_per_block = (mt_state_words + 1) / 2;

    PairQueue(std::uint64_t particle_count, std::uint64_t seed)
        : n_(particle_count), threshold_((0 - particle_count) % particle_count),
          storage_(std::make_unique<Storage>(seed)) {}

    std::size_t size() const { return tail_ - head_; }
    const std::uint64_t* pairs() const { return storage_->indices + 2 * head_; }
    void pop(std::size_t count) { head_ += count; }

    // Appends the pairs of the generator's next 312 outputs and returns how
    // many. The bounded draw accepts an output exactly when the low word of
    // its product with n is at least 2^64 mod n, so the indices are the
    // accepted outputs' high words in order. A pair of equal indices is
    // dropped, as the one-pair draw then draws both again.
    std::size_t push_block(const SamplingKernels& kernels) {
        std::uint64_t* indices = storage_->indices;
        if (2 * tail_ + pending_ + mt_state_words > 2 * capacity) {
            std::copy(indices + 2 * head_, indices + 2 * tail_ + pending_, indices);
            tail_ -= head_;
            head_ = 0;
        }
        std::uint64_t* start = indices + 2 * tail_;
        std::uint64_t* drawn = start + pending_;
        std::uint64_t* words = storage_->state.words;
        std::size_t accepted = mt_state_words;
        if (!kernels.draw_block(words, n_, threshold_, drawn)) {
            accepted = 0;
            for (std::size_t i = 0; i < mt_state_words; ++i) {
                const unsigned __int128 product = static_cast<unsigned __int128>(mt_temper(words[i])) * n_;
                drawn[accepted] = static_cast<std::uint64_t>(product >> 64);
                accepted += static_cast<std::size_t>(static_cast<std::uint64_t>(product) >= threshold_);
            }
        }
        const std::size_t count = pending_ + accepted;

        // Equal pairs come once in n draws: look for one, drop them if any.
        const std::size_t pairs = count / 2;
        std::size_t kept = pairs;
        if (kernels.has_equal_pair(start, pairs)) {
            kept = 0;
            for (std::size_t i = 0; i < pairs; ++i) {
                if (start[2 * i] != start[2 * i + 1]) {
                    start[2 * kept] = start[2 * i];
                    start[2 * kept + 1] = start[2 * i + 1];
                    ++kept;
                }
            }
        }
        pending_ = count & 1;
        if (pending_ != 0) {
            start[2 * kept] = start[count - 1];
        }
        tail_ += kept;
        return kept;
    }

private:
    struct Storage {
        explicit Storage(std::uint64_t seed) : state(seed) {}
        Mt19937_64State state;
        std::uint64_t indices[2 * capacity];
    };

    std::uint64_t n_;
    std::uint64_t threshold_;
    std::unique_ptr<Storage> storage_;
    std::size_t pending_ = 0;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

}  // namespace packfold::detail
