// Block-wise pair sampling: draws the generator's outputs 312 at a time, turns
// them into the same pairs the one-pair function would draw, and bins the
// pairs in chunks with the path's vector kernel while the positions of pairs
// further ahead are being prefetched. The histogram does not depend on the
// order in which pairs are counted, only on which pairs are drawn.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mt19937_64_block.hpp"
#include "pair_sampling.hpp"

namespace packfold::detail {

namespace {

// A block yields at most 156 pairs: 312 outputs plus one index left over.
constexpr std::size_t max_pairs_per_block = (mt_state_words + 1) / 2;
constexpr std::size_t queue_capacity = 2048;
constexpr std::size_t chunk_pairs = max_pairs_per_call;
// Far enough ahead to cover main-memory latency, near enough that the
// prefetched lines and their page translations are still cached when used.
constexpr std::size_t prefetch_distance = 128;
static_assert(queue_capacity >= prefetch_distance + chunk_pairs + max_pairs_per_block, "queue too small");
// Positions that fit a core's own cache gain nothing from prefetching.
constexpr std::size_t min_bytes_to_prefetch = std::size_t{1} << 20;

// Up to this many bins the counts go to one histogram copy per lane with an
// extra slot for "not counted", so that counting needs no branch and equal
// bins in neighbouring pairs do not wait for each other.
constexpr std::uint64_t max_bins_for_lane_copies = 4096;
constexpr std::size_t lane_copies = 4;

// Pairs drawn but not yet binned, in drawing order, as the stream of drawn
// indices: pair i is (index 2i, index 2i + 1). An index still waiting for
// its partner may follow the last pair.
class PairQueue {
public:
    PairQueue(std::uint64_t particle_count, std::uint64_t seed)
        : n_(particle_count), threshold_((0 - particle_count) % particle_count), state_(seed) {}

    std::size_t size() const { return tail_ - head_; }
    const std::uint64_t* pairs() const { return indices_ + 2 * head_; }
    void pop(std::size_t count) { head_ += count; }

    // Appends the pairs of the generator's next 312 outputs and returns how
    // many. The bounded draw accepts an output exactly when the low word of
    // its product with n is at least 2^64 mod n, so the indices are the
    // accepted outputs' high words in order. A pair of equal indices is
    // dropped, as the one-pair function then draws both again.
    std::size_t push_block(const SamplingKernels& kernels) {
        if (2 * tail_ + pending_ + mt_state_words > 2 * queue_capacity) {
            std::copy(indices_ + 2 * head_, indices_ + 2 * tail_ + pending_, indices_);
            tail_ -= head_;
            head_ = 0;
        }
        std::uint64_t* start = indices_ + 2 * tail_;
        std::uint64_t* drawn = start + pending_;
        std::size_t accepted = mt_state_words;
        if (!kernels.draw_block(state_.words, n_, threshold_, drawn)) {
            accepted = 0;
            for (std::size_t i = 0; i < mt_state_words; ++i) {
                const unsigned __int128 product = static_cast<unsigned __int128>(mt_temper(state_.words[i])) * n_;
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
    std::uint64_t n_;
    std::uint64_t threshold_;
    Mt19937_64State state_;
    std::size_t pending_ = 0;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::uint64_t indices_[2 * queue_capacity];
};

}  // namespace

void draw_pairs(const SamplingKernels& kernels, std::uint64_t particle_count, std::uint64_t seed,
                std::uint64_t* pairs, std::size_t pair_count) {
    PairQueue queue(particle_count, seed);
    for (std::size_t drawn = 0; drawn < pair_count;) {
        while (queue.size() == 0) {
            queue.push_block(kernels);
        }
        const std::size_t count = std::min(queue.size(), pair_count - drawn);
        std::copy(queue.pairs(), queue.pairs() + 2 * count, pairs + 2 * drawn);
        queue.pop(count);
        drawn += count;
    }
}

void sample_pairs_into_histogram(const SamplingKernels& kernels, const PairBinning& job,
                                 std::uint64_t particle_count, std::uint64_t pair_count, std::uint64_t seed,
                                 std::uint64_t* histogram) {
    const bool use_lane_copies = job.bins <= max_bins_for_lane_copies;
    const std::size_t lane_stride = use_lane_copies ? static_cast<std::size_t>(job.bins) + 1 : 0;
    std::vector<std::uint64_t> lane_histograms(lane_copies * lane_stride);
    const bool prefetch = particle_count > min_bytes_to_prefetch / sizeof(Vector3d);

    PairQueue queue(particle_count, seed);
    std::uint64_t produced = 0;
    std::uint64_t binned = 0;
    std::uint64_t bins_out[bins_out_capacity];
    while (binned < pair_count) {
        while (produced < pair_count && queue.size() < prefetch_distance + chunk_pairs) {
            produced += queue.push_block(kernels);
        }
        const std::size_t available = queue.size();
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::min(chunk_pairs, available), pair_count - binned));
        const std::size_t ahead =
            prefetch && available > prefetch_distance ? std::min(count, available - prefetch_distance) : 0;
        const std::size_t entries =
            kernels.bin_pairs(job, queue.pairs(), count, queue.pairs() + 2 * prefetch_distance, ahead, bins_out);
        if (use_lane_copies) {
            std::uint64_t* lane0 = lane_histograms.data();
            std::uint64_t* lane1 = lane0 + lane_stride;
            std::uint64_t* lane2 = lane1 + lane_stride;
            std::uint64_t* lane3 = lane2 + lane_stride;
            std::size_t i = 0;
            for (; i + lane_copies <= entries; i += lane_copies) {
                ++lane0[bins_out[i]];
                ++lane1[bins_out[i + 1]];
                ++lane2[bins_out[i + 2]];
                ++lane3[bins_out[i + 3]];
            }
            for (; i < entries; ++i) {
                ++lane0[bins_out[i]];
            }
        } else {
            for (std::size_t i = 0; i < entries; ++i) {
                if (bins_out[i] != job.bins) {
                    ++histogram[bins_out[i]];
                }
            }
        }
        queue.pop(count);
        binned += count;
    }

    if (use_lane_copies) {
        for (std::size_t lane = 0; lane < lane_copies; ++lane) {
            for (std::uint64_t k = 0; k < job.bins; ++k) {
                histogram[k] += lane_histograms[lane * lane_stride + k];
            }
        }
    }
}

}  // namespace packfold::detail
