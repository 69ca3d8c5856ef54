#pragma once
// Exact pair statistics of a Result: every pair of particles closer than a
// cut-off, found with a cell list and never stored. Counts are integers, so
// they are the same whatever the thread count or order of visits.

#include <cstdint>
#include <vector>

#include "packfold/result.hpp"

namespace packfold {

// Hears from a running scan, on the calling thread, about every 0.1 s. An
// exception thrown from on_tick stops every worker and leaves the scan.
class ScanObserver {
public:
    virtual ~ScanObserver() = default;
    virtual void on_tick() = 0;
};

enum class PairDistance {
    centre,  // the distance r between the centres
    gap,     // the surface-to-surface gap r − (r_i + r_j)
};

// Which particles belong to which radius class: one class index per particle
// (empty for a single class holding every particle), and the class count,
// which holds even when there are no particles.
struct SizeClasses {
    std::vector<std::uint32_t> class_of_particle;
    std::uint32_t count = 1;
};

// Radius class of every particle for the increasing class edges `edges`:
// class k holds radii in [edges[k], edges[k + 1]), the last class also its
// upper edge. Throws std::invalid_argument for bad edges or a radius outside.
SizeClasses classify_radii(const std::vector<double>& radii, const std::vector<double>& edges);

// Unordered pairs counted into the bins of `edges` (B + 1 increasing edges;
// a pair whose centre distance or gap lies in [edges[k], edges[k + 1]) counts
// in bin k). Laid out [a][b][k] for classes a, b (a pair of classes a ≠ b is
// stored in both [a][b] and [b][a]). Throws std::invalid_argument for bad
// edges, non-finite positions or radii, or a cut-off beyond what the box
// allows (half its shortest edge when periodic, its shortest edge when not).
std::vector<std::uint64_t> count_pairs_in_bins(const Result& result, const std::vector<double>& edges,
                                               PairDistance distance, const SizeClasses& classes, unsigned threads,
                                               ScanObserver* observer = nullptr);

// The counts an ideal gas of the same particles would give on average, laid
// out as count_pairs_in_bins's result. Expects edges that it accepted.
std::vector<double> ideal_gas_pair_counts(const Result& result, const std::vector<double>& edges, PairDistance distance,
                                          const SizeClasses& classes);

// Pairs (i, j), i < j, whose gap r − (r_i + r_j) is below `gap_below`
// (0 for overlapping pairs), flattened as i0, j0, i1, j1, … in increasing
// order of (i, j).
std::vector<std::uint64_t> pairs_with_gap_below(const Result& result, double gap_below, unsigned threads,
                                                ScanObserver* observer = nullptr);

// For every particle, the number of others whose gap to it is at most
// `tolerance` (overlapping ones included).
std::vector<std::uint64_t> contact_numbers(const Result& result, double tolerance, unsigned threads,
                                           ScanObserver* observer = nullptr);

}  // namespace packfold
