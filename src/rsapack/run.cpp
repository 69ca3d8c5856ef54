#include "run.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "random_draws.hpp"

namespace rsapack {

using packfold::Domain;
using packfold::Result;
using packfold::sphere_volume_factor;
using packfold::Statistics;
using packfold::Vector3d;

namespace {

std::uint64_t saturating_add(std::uint64_t count, std::uint64_t more) {
    return more > attempt_count_ceiling - std::min(count, attempt_count_ceiling) ? attempt_count_ceiling : count + more;
}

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

}  // namespace

TickClock::TickClock(RunObserver* observer, const Statistics& statistics)
    : observer_(observer), statistics_(statistics), last_(std::chrono::steady_clock::now()) {}

void TickClock::tick() {
    if (observer_ == nullptr || (++ticks_ & 1023U) != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - last_).count() < observer_interval_seconds) {
        return;
    }
    last_ = now;
    observer_->on_tick(statistics_.accepted_insertions, statistics_.attempted_insertions);
}

Run::Run(const Domain& domain, double radius_min, double radius_max, const PackOptions& options, RunObserver* observer)
    : domain_(domain), radius_min_(radius_min), radius_max_(radius_max), saturate_(options.saturate),
      max_spheres_(options.max_spheres),
      // Counts stop at the ceiling, so a limit above it never ends a run.
      attempt_limit_(options.max_attempts > attempt_count_ceiling ? unlimited_attempts : options.max_attempts),
      // The voxel phase draws as plain addition does, so a saturating run
      // gains nothing from a long plain phase: it hands over after the
      // default count at the latest.
      plain_rejection_limit_(options.saturate
                                 ? std::min(options.max_consecutive_rejections, default_max_consecutive_rejections)
                                 : options.max_consecutive_rejections),
      volume_(packfold::volume(domain)),
      // No more spheres than the box holds by volume: sizes the index.
      index_(domain, radius_min, radius_max,
             std::min(volume_ / (sphere_volume_factor * ((radius_min * radius_min) * radius_min)),
                      static_cast<double>(options.max_spheres))),
      generator_(options.seed), clock_(observer, statistics_) {}

bool Run::may_go_on() const {
    return statistics_.accepted_insertions < max_spheres_ && statistics_.attempted_insertions < attempt_limit_;
}

double Run::draw_radius() {
    return std::min(radius_min_ + (radius_max_ - radius_min_) * unit_draw(generator_), radius_max_);
}

void Run::test_candidate(const Vector3d& centre, double radius) {
    statistics_.attempted_insertions = saturating_add(statistics_.attempted_insertions, 1);
    if (index_.overlaps(centre, radius)) {
        statistics_.rejected_insertions = saturating_add(statistics_.rejected_insertions, 1);
        statistics_.consecutive_rejections = saturating_add(statistics_.consecutive_rejections, 1);
        return;
    }
    index_.insert(centre, radius);
    positions_.push_back(centre);
    radii_.push_back(radius);
    placement_attempts_.push_back(statistics_.attempted_insertions);
    tracked_fraction_ += (sphere_volume_factor * ((radius * radius) * radius)) / volume_;
    ++statistics_.accepted_insertions;
    statistics_.consecutive_rejections = 0;
}

void Run::count_rejected_attempts(std::uint64_t count) {
    statistics_.attempted_insertions = saturating_add(statistics_.attempted_insertions, count);
    statistics_.rejected_insertions = saturating_add(statistics_.rejected_insertions, count);
    statistics_.consecutive_rejections = saturating_add(statistics_.consecutive_rejections, count);
}

bool Run::skip_attempts(double skipped) {
    if (attempt_limit_ != unlimited_attempts) {
        const std::uint64_t room = attempt_limit_ - statistics_.attempted_insertions;
        if (!(skipped < static_cast<double>(room))) {
            count_rejected_attempts(room);
            return false;
        }
    }
    count_rejected_attempts(skipped < static_cast<double>(attempt_count_ceiling) ? static_cast<std::uint64_t>(skipped)
                                                                                 : attempt_count_ceiling);
    return true;
}

Packing Run::finish(std::chrono::steady_clock::time_point start) {
    // Equal unless saturating counts clipped the attempts.
    statistics_.rejected_insertions = statistics_.attempted_insertions - statistics_.accepted_insertions;
    statistics_.sphere_count = positions_.size();
    statistics_.packing_fraction_simulator = tracked_fraction_;
    double sphere_volume = 0.0;
    for (double r : radii_) {
        sphere_volume += sphere_volume_factor * ((r * r) * r);
    }
    statistics_.packing_fraction_geometry = sphere_volume / volume_;
    fill_radius_statistics(radii_, statistics_);

    Packing packing{Result(std::move(positions_), std::move(radii_), domain_), statistics_,
                    std::move(placement_attempts_)};
    packing.statistics.total_runtime_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return packing;
}

}  // namespace rsapack
