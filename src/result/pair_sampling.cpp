// Block-wise pair sampling: draws the generator's outputs 312 at a time, turns
// them into the same pairs the one-pair function would draw, and bins the
// pairs in chunks with the target's vector kernel while the positions of pairs
// further ahead are being prefetched. The histogram does not depend on the
// order in which pairs are counted, only on which pairs are drawn.
#include "pair_sampling.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace packfold::detail {

namespace {

constexpr std::size_t chunk_pairs = max_pairs_per_call;
// Far enough ahead to cover main-memory latency, near enough that the
// prefetched lines and their page translations are still cached when used.
constexpr std::size_t prefetch_distance = 128;
static_assert(PairQueue::capacity >= prefetch_distance + chunk_pairs + PairQueue::max_pairs_per_block,
              "queue too small");
// Positions that fit a core's own cache gain nothing from prefetching.
constexpr std::size_t min_bytes_to_prefetch = std::size_t{1} << 20;

// Up to this many bins the counts go to one histogram copy per lane with an
// extra slot for "not counted", so that counting needs no branch and equal
// bins in neighbouring pairs do not wait for each other.
constexpr std::uint64_t max_bins_for_lane_copies = 4096;
constexpr std::size_t lane_copies = 4;

}  // namespace

void sample_pairs_into_histogram(const SamplingKernels& kernels, const PairBinning& job, std::uint64_t particle_count,
                                 std::uint64_t pair_count, std::uint64_t seed, std::uint64_t* histogram) {
    const bool use_lane_copies = job.bins <= max_bins_for_lane_copies;
    const std::size_t lane_stride = use_lane_copies ? static_cast<std::size_t>(job.bins) + 1 : 0;
    std::vector<std::uint64_t> lane_histograms(lane_copies * lane_stride);
    const bool prefetch = particle_count > min_bytes_to_prefetch / sizeof(Vector3d);

    PairQueue queue(particle_count, seed);
    std::uint64_t produced = 0;
    std::uint64_t binned = 0;
    std::vector<std::uint64_t> bins_out(bins_out_capacity);
    while (binned < pair_count) {
        while (produced < pair_count && queue.size() < prefetch_distance + chunk_pairs) {
            produced += queue.push_block(kernels);
        }
        const std::size_t available = queue.size();
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(std::min(chunk_pairs, available), pair_count - binned));
        const std::size_t ahead =
            prefetch && available > prefetch_distance ? std::min(count, available - prefetch_distance) : 0;
        const std::size_t entries =
            kernels.bin_pairs(job, queue.pairs(), count, queue.pairs() + 2 * prefetch_distance, ahead, bins_out.data());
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
