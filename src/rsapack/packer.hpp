#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "packfold/domain.hpp"
#include "packfold/result.hpp"
#include "packfold/statistics.hpp"
#include "radius_distribution.hpp"

namespace rsapack {

// Stops a run once this many candidates in a row have been rejected. The
// packing approaches saturation slowly, so larger values pack denser at a cost
// roughly proportional to the value; this one ends a box of a few thousand
// spheres in a few hundredths of a second.
constexpr std::uint64_t default_max_consecutive_rejections = 10000;

constexpr std::uint64_t unlimited_spheres = std::numeric_limits<std::uint64_t>::max();

// Attempts are counted exactly in 128 bits: a saturating run's last pockets
// take far more than 2^64 plain attempts in a large box.
__extension__ typedef unsigned __int128 AttemptCount;

// The Statistics counters are 64-bit: they stop at this value.
constexpr std::uint64_t statistics_count_ceiling = std::numeric_limits<std::uint64_t>::max();

// Box edges and radii must lie in [smallest_length, largest_length]: there the
// box volume, sphere volumes and squared distances stay finite, normal doubles.
constexpr double smallest_length = 1e-100;
constexpr double largest_length = 1e100;

// How often, at most, a run reports to its observer.
constexpr double observer_interval_seconds = 0.1;

// Hears from a running pack about every observer_interval_seconds. An
// exception thrown from on_tick ends the run and leaves pack unchanged; the
// run's memory is released on the way out.
//
// `open_share` is NaN in the plain phase. In the saturation phase it is the
// share of plain attempts that may still place a sphere as far as the voxels
// tell, an upper bound on the acceptance probability that falls to 0 at
// saturation; while the voxels are tested between rounds of draws, and no
// count moves, it falls as they are.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void on_tick(std::uint64_t spheres, std::uint64_t attempts, double open_share) = 0;
};

struct PackOptions {
    std::uint64_t max_consecutive_rejections = default_max_consecutive_rejections;
    std::uint64_t seed = 0;
    std::uint64_t max_spheres = unlimited_spheres;
    std::optional<std::uint64_t> max_attempts;  // none: no limit
    bool saturate = false;
    // None: the sequential draw. A count: the threaded packer, whose packing
    // is the same for every count.
    std::optional<unsigned> threads;
};

struct Packing {
    packfold::Result result;
    packfold::Statistics statistics;
    // For each sphere, the attempt (counted from 1) that placed it, rounded
    // to the nearest double (exact up to 2^53).
    std::vector<double> placement_attempts;
};

// Random sequential addition of spheres into `domain`.
//
// Every attempt draws a candidate radius uniform in [radius_min, radius_max]
// and a centre uniform in the box (periodic: [0, L) per axis; closed:
// [r, L - r], so that the sphere lies wholly inside). A candidate closer than
// r_i + r_j to a placed sphere (minimum image when periodic) is rejected,
// otherwise placed. The run stops after `max_consecutive_rejections`
// rejections in a row, once `max_spheres` spheres are placed, or once
// `max_attempts` attempts are spent.
//
// With `saturate`, a stop on consecutive rejections ends only the plain phase,
// which then ends after min(max_consecutive_rejections,
// default_max_consecutive_rejections) rejections in a row (fewer with unequal
// radii, see run.cpp): the run goes on
// until no sphere of radius_min fits anywhere. Candidates are
// then drawn among cubic voxels that may still hold a centre, which keeps them
// uniform over the space still open, and the attempts plain drawing would have
// spent in between are counted by a geometric draw (see saturation_phase.cpp).
// A run that ends saturated ends its attempt count at its last placement.
//
// The draws come from a std::mt19937_64 seeded with `seed`, turned into
// doubles by a fixed bit conversion, so equal arguments give equal packings.
//
// Throws std::invalid_argument for radii that are not finite and positive,
// radius_min > radius_max, edges that are not finite and positive, a sphere of
// radius_max that does not fit the shortest edge, max_consecutive_rejections
// = 0, edges and radii outside [smallest_length, largest_length], or, when
// saturating a mixture, a smallest radius whose share of the weights is below
// the least normal double.
Packing pack(const packfold::Domain& domain, double radius_min, double radius_max, const PackOptions& options = {},
             RunObserver* observer = nullptr);

// The same with each attempt's radius drawn from `radii` (one unit draw per
// radius, in place of the uniform one); saturated then means that no sphere
// of radii.smallest() fits. A mixture whose largest radius does not fit the
// shortest edge throws std::invalid_argument, as do the other arguments above.
Packing pack(const packfold::Domain& domain, const RadiusDistribution& radii, const PackOptions& options = {},
             RunObserver* observer = nullptr);

}  // namespace rsapack
