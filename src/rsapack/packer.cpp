#include "packer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include "parallel_packer.hpp"
#include "plain_phase.hpp"
#include "run.hpp"
#include "saturation_phase.hpp"

namespace rsapack {

using packfold::Domain;

namespace {

void validate(const Domain& domain, const RadiusDistribution& radii, const PackOptions& options) {
    const double radius_min = radii.smallest();
    const double radius_max = radii.largest();
    const double shortest_edge = std::min(std::min(domain.length_x, domain.length_y), domain.length_z);
    if (!(packfold::has_valid_edges(domain) && shortest_edge > 0.0)) {
        throw std::invalid_argument("The domain's edge lengths must be finite and positive.");
    }
    if (2.0 * radius_max > shortest_edge) {
        throw std::invalid_argument(radii.is_mixture()
                                        ? "2 * the largest of radii must not exceed the shortest edge of the domain."
                                        : "2 * radius_max must not exceed the shortest edge of the domain.");
    }
    if (options.max_consecutive_rejections == 0) {
        throw std::invalid_argument("max_consecutive_rejections must be at least 1.");
    }
    // Beyond these, volumes or squared distances overflow or underflow, and
    // overlapping spheres would pass the overlap test unseen.
    for (double length : {domain.length_x, domain.length_y, domain.length_z, radius_min, radius_max}) {
        if (!(length >= smallest_length && length <= largest_length)) {
            throw std::invalid_argument("Box edges and radii must lie between 1e-100 and 1e100.");
        }
    }
    // The voxels' shares of the draws scale with the smallest radius's share:
    // below the least normal double they lose their digits and round to 0, and
    // pockets left for that radius would count as filled.
    if (options.saturate && radii.is_mixture() &&
        !(radii.probability_up_to(radius_min) >= std::numeric_limits<double>::min())) {
        throw std::invalid_argument(
            "With saturate=True, the smallest radius of nonzero weight must weigh at least 2.2250738585072014e-308 "
            "times the weights' sum (the least normal double).");
    }
}

}  // namespace

Packing pack(const Domain& domain, double radius_min, double radius_max, const PackOptions& options,
             RunObserver* observer) {
    return pack(domain, RadiusDistribution::uniform(radius_min, radius_max), options, observer);
}

Packing pack(const Domain& domain, const RadiusDistribution& radii, const PackOptions& options, RunObserver* observer) {
    validate(domain, radii, options);
    if (options.threads) {
        return pack_in_parallel(domain, radii, options, *options.threads, observer);
    }
    const auto start = std::chrono::steady_clock::now();
    // Large: the cell grid and the generator's state stay off the caller's
    // stack, which may be a thread's 32 KiB.
    auto run = std::make_unique<Run>(domain, radii, options, observer);
    run_plain_phase(*run);
    if (options.saturate) {
        run_saturation_phase(*run);
    }
    return run->finish(start);
}

}  // namespace rsapack
