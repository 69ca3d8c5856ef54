/*
 * Builds and samples the radius distribution of a packing: either uniform between smallest_ and
 * largest_ (radii_ left empty), or a discrete mixture whose radii_ are ascending with cumulative_
 * holding the running sum of their scaled weights. Each draw makes a single unit_draw call and
 * maps it through from_unit or up_to_from_unit, so a mixture and a uniform range spend the
 * generator alike. The "up to" queries restrict to radii no larger than a bound: for a mixture
 * that is the prefix of radii_ found by count_up_to, within which pick samples in proportion to
 * weight. from_arguments picks the form and rejects mixed or incomplete arguments.
 */
#include "radius_distribution.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "random_draws.hpp"

namespace rsapack {

RadiusDistribution RadiusDistribution::uniform(double radius_min, double radius_max) {
    if (!(std::isfinite(radius_min) && radius_min > 0.0 && std::isfinite(radius_max) && radius_max > 0.0)) {
        throw std::invalid_argument("radius_min and radius_max must be finite and positive.");
    }
    if (radius_min > radius_max) {
        throw std::invalid_argument("radius_min must not exceed radius_max.");
    }
    RadiusDistribution distribution;
    distribution.smallest_ = radius_min;
    distribution.largest_ = radius_max;
    return distribution;
}

RadiusDistribution RadiusDistribution::mixture(const std::vector<double>& radii, const std::vector<double>& weights) {
    if (radii.empty()) {
        throw std::invalid_argument("radii must hold at least one radius.");
    }
    if (radii.size() != weights.size()) {
        throw std::invalid_argument("radii and weights must have the same length.");
    }
    for (double radius : radii) {
        if (!(std::isfinite(radius) && radius > 0.0)) {
            throw std::invalid_argument("radii must be finite and positive.");
        }
    }
    double total = 0.0;
    for (double weight : weights) {
        if (!(std::isfinite(weight) && weight >= 0.0)) {
            throw std::invalid_argument("weights must be finite and non-negative.");
        }
        total += weight;
    }
    if (!(total > 0.0 && std::isfinite(total))) {
        throw std::invalid_argument("weights must have a positive, finite sum.");
    }
    // Ascending radii (equal radii in the order given), so that the radii up
    // to a bound are a prefix.
    std::vector<std::size_t> order(radii.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Example: radii {2, 1} give order {1, 0}.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return radii[a] < radii[b]; });
    // Scaled by a power of two so that the largest weight lies in [1, 2): the
    // same draws for weights of ordinary size, and weights below the least
    // normal double keep their digits rather than drawing their radii in the
    // wrong proportions.
    const int exponent = std::ilogb(*std::max_element(weights.begin(), weights.end()));
    RadiusDistribution distribution;
    double running = 0.0;
    for (std::size_t i : order) {
        // Zero weights are dropped, so radii_ holds only radii that can be drawn; the positive
        // total guarantees at least one survives, which front() and back() below rely on.
        if (weights[i] > 0.0) {
            running += std::ldexp(weights[i], -exponent);
            distribution.radii_.push_back(radii[i]);
            distribution.cumulative_.push_back(running);
        }
    }
    distribution.smallest_ = distribution.radii_.front();
    distribution.largest_ = distribution.radii_.back();
    return distribution;
}

RadiusDistribution RadiusDistribution::from_arguments(std::optional<double> radius_min,
                                                      std::optional<double> radius_max,
                                                      const std::optional<std::vector<double>>& radii,
                                                      const std::optional<std::vector<double>>& weights) {
    if (radii) {
        if (radius_min || radius_max) {
            throw std::invalid_argument("Give radius_min (and radius_max) or radii, not both.");
        }
        // Without weights every radius is equally likely.
        return mixture(*radii, weights ? *weights : std::vector<double>(radii->size(), 1.0));
    }
    if (weights) {
        throw std::invalid_argument("weights need radii: one weight for each radius.");
    }
    if (!radius_min) {
        throw std::invalid_argument("Give radius_min (and radius_max), or radii for a mixture.");
    }
    // Without radius_max the range collapses to the single radius radius_min.
    return uniform(*radius_min, radius_max.value_or(*radius_min));
}

double RadiusDistribution::draw(Generator& generator) const { return from_unit(unit_draw(generator)); }

double RadiusDistribution::from_unit(double u) const {
    if (radii_.empty()) {
        // The clamp keeps rounding from returning more than largest_ when u is near 1.
        return std::min(smallest_ + (largest_ - smallest_) * u, largest_);
    }
    return pick(u, radii_.size());
}

double RadiusDistribution::probability_up_to(double bound) const {
    if (radii_.empty()) {
        return (std::min(bound, largest_) - smallest_) / (largest_ - smallest_);
    }
    const std::size_t count = count_up_to(bound);
    // The ratio of the prefix's cumulative weight to the whole.
    return count == 0 ? 0.0 : cumulative_[count - 1] / cumulative_.back();
}

double RadiusDistribution::largest_up_to(double bound) const {
    if (radii_.empty()) {
        return std::min(bound, largest_);
    }
    const std::size_t count = count_up_to(bound);
    // With no radius at or below the bound, the smallest radius is reported.
    return count == 0 ? smallest_ : radii_[count - 1];
}

double RadiusDistribution::draw_up_to(double bound, Generator& generator) const {
    return up_to_from_unit(bound, unit_draw(generator));
}

double RadiusDistribution::up_to_from_unit(double bound, double u) const {
    if (radii_.empty()) {
        const double top = std::min(bound, largest_);
        return std::min(smallest_ + (top - smallest_) * u, top);
    }
    // At least one radius stays in play, so a bound below every radius still yields the smallest.
    return pick(u, std::max(count_up_to(bound), std::size_t{1}));
}

std::size_t RadiusDistribution::count_up_to(double bound) const {
    return static_cast<std::size_t>(std::upper_bound(radii_.begin(), radii_.end(), bound) - radii_.begin());
}

double RadiusDistribution::pick(double u, std::size_t count) const {
    const auto end = cumulative_.begin() + static_cast<std::ptrdiff_t>(count);
    // Example with radii_ {1, 2} and cumulative_ {0.5, 2.0}, count 2: u = 0.2 scales to 0.4, first
    // entry above it is index 0, radius 1; u = 0.3 scales to 0.6, index 1, radius 2.
    const auto found = std::upper_bound(cumulative_.begin(), end, u * cumulative_[count - 1]);
    // If u times the prefix total reaches the last cumulative entry, upper_bound returns the end;
    // the min maps that to the last radius of the prefix.
    return radii_[std::min(static_cast<std::size_t>(found - cumulative_.begin()), count - 1)];
}

}  // namespace rsapack
