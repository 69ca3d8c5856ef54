#include "run.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "random_draws.hpp"

namespace rsapack {

using packfold::Domain;
using packfold::Result;
using packfold::sphere_volume_factor;
using packfold::Statistics;
using packfold::Vector3d;

namespace {

constexpr AttemptCount largest_count = ~AttemptCount{0};

// 2^128 as a double: skips at least this long are beyond any count.
constexpr double count_range = 0x1.0p128;

// Rejections in a row after which a saturating run with unequal radii hands
// over to the voxel phase. Small spheres keep finding room long after large
// ones stop fitting, so its plain phase reaches 10^4 rejections in a row only
// when placements cost several times what the voxel phase pays for them
// (measured with radii [0.1, 0.5] and [0.05, 0.5] at edge 12 and [0.25, 0.5]
// at edge 30). Equal spheres keep the default, and with it their packings.
constexpr std::uint64_t unequal_saturation_handover = 1000;

std::uint64_t statistics_count(AttemptCount count) {
    return count > statistics_count_ceiling ? statistics_count_ceiling : static_cast<std::uint64_t>(count);
}

// A whole number of attempts below 2^128 as a count. Below 2^64, as nearly
// every skip is, through a 64-bit conversion (one instruction, where the
// 128-bit one is a library call); both are exact.
AttemptCount whole_count(double attempts) {
    return attempts < 0x1.0p64 ? AttemptCount{static_cast<std::uint64_t>(attempts)}
                               : static_cast<AttemptCount>(attempts);
}

}  // namespace

void fill_radius_statistics(const std::vector<double>& radii, Statistics& statistics) {
    if (radii.empty()) {
        return;  // all five stay zero
    }
    const auto n = static_cast<double>(radii.size());
    double sum = 0.0;
    for (double r : radii) {
        sum += r;
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (double r : radii) {
        squares += (r - mean) * (r - mean);
    }

    std::vector<double> sorted = radii;
    const std::size_t middle = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle), sorted.end());
    double median = sorted[middle];
    if (sorted.size() % 2 == 0) {
        const double below = *std::max_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle));
        median = (below + median) * 0.5;
    }

    const auto [smallest, largest] = std::minmax_element(radii.begin(), radii.end());
    statistics.radius_min = *smallest;
    statistics.radius_max = *largest;
    statistics.radius_mean = mean;
    statistics.radius_median = median;
    statistics.radius_std = std::sqrt(squares / n);  // population deviation
}

TickClock::TickClock(RunObserver* observer, const std::uint64_t& spheres, const AttemptCount& attempts)
    : observer_(observer), spheres_(spheres), attempts_(attempts),
      open_share_(std::numeric_limits<double>::quiet_NaN()), last_(std::chrono::steady_clock::now()) {}

void TickClock::look_at_clock() {
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - last_).count() < observer_interval_seconds) {
        return;
    }
    last_ = now;
    observer_->on_tick(spheres_, statistics_count(attempts_), open_share_);
}

Run::Run(const Domain& domain, const RadiusDistribution& radii, const PackOptions& options, RunObserver* observer)
    : domain_(domain), radius_distribution_(radii), saturate_(options.saturate), max_spheres_(options.max_spheres),
      attempt_limit_(options.max_attempts ? AttemptCount{*options.max_attempts} : largest_count),
      counts_past_limit_(options.saturate && !options.max_attempts),
      // The voxel phase draws as plain addition does, so a saturating run
      // gains nothing from a long plain phase: it hands over after the
      // default count at the latest, or sooner with unequal radii.
      plain_rejection_limit_(
          options.saturate ? std::min(options.max_consecutive_rejections,
                                      radii.single() ? default_max_consecutive_rejections : unequal_saturation_handover)
                           : options.max_consecutive_rejections),
      volume_(packfold::volume(domain)),
      // No more spheres than the box holds by volume: sizes the index.
      index_(domain, radii.smallest(), radii.largest(),
             std::min(volume_ / (sphere_volume_factor * ((radii.smallest() * radii.smallest()) * radii.smallest())),
                      static_cast<double>(options.max_spheres))),
      generator_(options.seed), clock_(observer, spheres_, attempts_) {}

void Run::test_candidate(const Vector3d& centre, double radius) {
    count_one_attempt();
    if (index_.overlaps(centre, radius)) {
        return;
    }
    index_.insert(centre, radius);
    positions_.push_back(centre);
    radii_.push_back(radius);
    last_placement_ = attempts_;
    last_placement_beyond_ = beyond_;
    // Rounded to nearest: exact up to 2^53.
    placement_attempts_.push_back(static_cast<double>(attempts_) + beyond_);
    tracked_fraction_ += (sphere_volume_factor * ((radius * radius) * radius)) / volume_;
    ++spheres_;
}

bool Run::skip_attempts(double skipped) {
    const AttemptCount room = attempt_limit_ - attempts_;
    if (!(skipped < count_range) || whole_count(skipped) >= room) {
        if (counts_past_limit_) {
            beyond_ += skipped - static_cast<double>(room);
            attempts_ = attempt_limit_;
            return true;
        }
        attempts_ = attempt_limit_;
        return false;
    }
    attempts_ += whole_count(skipped);
    return true;
}

Packing Run::finish(std::chrono::steady_clock::time_point start) {
    Statistics statistics{};
    statistics.attempted_insertions = statistics_count(attempts_);
    statistics.accepted_insertions = spheres_;
    statistics.rejected_insertions = statistics_count(attempts_ - spheres_);
    statistics.consecutive_rejections = statistics_count(attempts_ - last_placement_);
    statistics.sphere_count = positions_.size();
    statistics.packing_fraction_simulator = tracked_fraction_;
    double sphere_volume = 0.0;
    for (double r : radii_) {
        sphere_volume += sphere_volume_factor * ((r * r) * r);
    }
    statistics.packing_fraction_geometry = sphere_volume / volume_;
    fill_radius_statistics(radii_, statistics);

    Packing packing{Result(std::move(positions_), std::move(radii_), domain_), statistics,
                    std::move(placement_attempts_)};
    packing.statistics.total_runtime_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return packing;
}

}  // namespace rsapack
