#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "generator.hpp"
#include "packer.hpp"
#include "packfold/domain.hpp"
#include "packfold/statistics.hpp"
#include "packfold/vector3d.hpp"
#include "radius_distribution.hpp"
#include "spatial_index.hpp"

namespace rsapack {

// The five radius statistics of `radii` (all 0 when there are none).
void fill_radius_statistics(const std::vector<double>& radii, packfold::Statistics& statistics);

// Calls the observer at most every observer_interval_seconds with the run's
// counts (attempts stopped at 2^64 - 1) and the open share last set (NaN
// until the saturation phase sets one). Reading the clock costs about as much
// as a cheap attempt, so it is read once in 1024 ticks.
class TickClock {
public:
    TickClock(RunObserver* observer, const std::uint64_t& spheres, const AttemptCount& attempts);

    void tick() {
        if (observer_ != nullptr && (++ticks_ & 1023U) == 0) {
            look_at_clock();
        }
    }
    void set_open_share(double open_share) { open_share_ = open_share; }

private:
    void look_at_clock();

    RunObserver* observer_;
    const std::uint64_t& spheres_;
    const AttemptCount& attempts_;
    double open_share_;
    std::chrono::steady_clock::time_point last_;
    std::uint32_t ticks_ = 0;
};

// What both phases of a run share: the box, the radii, the limits, the
// generator, the placed spheres and their index, and the counts.
class Run {
public:
    Run(const packfold::Domain& domain, const RadiusDistribution& radii, const PackOptions& options,
        RunObserver* observer);

    const packfold::Domain& domain() const { return domain_; }
    const RadiusDistribution& radius_distribution() const { return radius_distribution_; }
    bool saturate() const { return saturate_; }
    const SpatialIndex& index() const { return index_; }
    // See SpatialIndex::sort_by_cell.
    void sort_index() { index_.sort_by_cell(); }
    std::uint64_t spheres() const { return spheres_; }
    Generator& generator() { return generator_; }
    TickClock& clock() { return clock_; }

    // A run goes on while it may place another sphere and has attempts left.
    bool may_go_on() const { return spheres_ < max_spheres_ && (counts_past_limit_ || attempts_ < attempt_limit_); }
    // True once the plain phase has seen its limit of rejections in a row.
    bool plain_phase_done() const { return attempts_ - last_placement_ >= plain_rejection_limit_; }

    // Counts one attempt and places the candidate unless it overlaps.
    void test_candidate(const packfold::Vector3d& centre, double radius);
    // Counts one rejected attempt.
    void count_rejected_attempt() { count_one_attempt(); }
    // Counts `skipped` rejected attempts, a whole number as a double: returns
    // false, having counted up to the attempt limit, when the limit falls
    // within them. A saturating run with no max_attempts goes on past 2^128 - 1
    // attempts: the count holds there, and what lies beyond it is summed in
    // `beyond_`.
    bool skip_attempts(double skipped);
    // Ends the count at the last placement: the run is saturated, and what
    // its bookkeeping counted after that placement is not time.
    void end_at_last_placement() {
        attempts_ = last_placement_;
        beyond_ = last_placement_beyond_;
    }

    Packing finish(std::chrono::steady_clock::time_point start);

private:
    void count_one_attempt() {
        if (attempts_ != attempt_limit_) {
            ++attempts_;
        } else {
            beyond_ += 1.0;
        }
    }

    const packfold::Domain domain_;
    const RadiusDistribution radius_distribution_;
    const bool saturate_;
    const std::uint64_t max_spheres_;
    const AttemptCount attempt_limit_;
    // A saturating run without max_attempts ends only when saturated: no
    // pocket is left open because its attempts would overflow the count.
    const bool counts_past_limit_;
    const std::uint64_t plain_rejection_limit_;  // rejections in a row that end the plain phase
    const double volume_;
    SpatialIndex index_;
    Generator generator_;
    std::uint64_t spheres_ = 0;
    AttemptCount attempts_ = 0;
    AttemptCount last_placement_ = 0;  // the attempt that placed the last sphere, or 0
    double beyond_ = 0.0;              // the attempts past attempt_limit_, rounded
    double last_placement_beyond_ = 0.0;
    TickClock clock_;
    double tracked_fraction_ = 0.0;
    std::vector<packfold::Vector3d> positions_;
    std::vector<double> radii_;
    std::vector<double> placement_attempts_;
};

}  // namespace rsapack
