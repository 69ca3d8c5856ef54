#pragma once

#include <cstdint>
#include <limits>
#include <utility>

#include "packfold/domain.hpp"
#include "packfold/result.hpp"
#include "packfold/statistics.hpp"

namespace rsapack {

// Stops a run once this many candidates in a row have been rejected. The
// packing approaches saturation slowly, so larger values pack denser at a cost
// roughly proportional to the value; this one ends a box of a few thousand
// spheres in a few hundredths of a second.
constexpr std::uint64_t default_max_consecutive_rejections = 10000;

constexpr std::uint64_t unlimited_spheres = std::numeric_limits<std::uint64_t>::max();

// Random sequential addition of spheres into `domain`.
//
// Every attempt draws a candidate radius uniform in [radius_min, radius_max]
// and a centre uniform in the box (periodic: [0, L) per axis; closed:
// [r, L - r], so that the sphere lies wholly inside). A candidate closer than
// r_i + r_j to a placed sphere (minimum image when periodic) is rejected,
// otherwise placed. The run stops after `max_consecutive_rejections`
// rejections in a row or once `max_spheres` spheres are placed.
//
// The draws come from a std::mt19937_64 seeded with `seed`, turned into
// doubles by a fixed bit conversion, so equal arguments give equal packings.
//
// Throws std::invalid_argument for radii that are not finite and positive,
// radius_min > radius_max, edges that are not finite and positive, a sphere of
// radius_max that does not fit the shortest edge, or
// max_consecutive_rejections = 0.
std::pair<packfold::Result, packfold::Statistics> pack(
    const packfold::Domain& domain, double radius_min, double radius_max,
    std::uint64_t max_consecutive_rejections = default_max_consecutive_rejections, std::uint64_t seed = 0,
    std::uint64_t max_spheres = unlimited_spheres);

}  // namespace rsapack
