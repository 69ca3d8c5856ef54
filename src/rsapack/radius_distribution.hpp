#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "generator.hpp"

namespace rsapack {

// The distribution every attempt draws its candidate's radius from: uniform
// in [radius_min, radius_max], or a discrete mixture of radii drawn in
// proportion to their number weights. One unit draw makes one radius.
class RadiusDistribution {
public:
    // Uniform in [radius_min, radius_max] (one radius when they are equal).
    // Throws std::invalid_argument for radii that are not finite and
    // positive, or radius_min > radius_max.
    static RadiusDistribution uniform(double radius_min, double radius_max);
    // Radius radii[i] with probability weights[i] / sum(weights). Radii of
    // weight 0 are never drawn and play no part. Throws std::invalid_argument
    // for no radii, radii that are not finite and positive, lengths that
    // differ, or weights that are not finite and non-negative with a positive
    // finite sum.
    static RadiusDistribution mixture(const std::vector<double>& radii, const std::vector<double>& weights);

    double smallest() const { return smallest_; }
    double largest() const { return largest_; }
    // True when every draw gives the same radius.
    bool single() const { return smallest_ == largest_; }
    bool is_mixture() const { return !radii_.empty(); }

    double draw(Generator& generator) const;
    // The radius a unit draw u in [0, 1) gives: draw's, from a draw made elsewhere.
    double from_unit(double u) const;
    // The radius a unit draw u gives conditioned on being at most `bound`
    // (bound >= smallest()): draw_up_to's.
    double up_to_from_unit(double bound, double u) const;
    // The probability that a draw is at most `bound`.
    double probability_up_to(double bound) const;
    // The largest radius a draw may give that is at most `bound` (bound >=
    // smallest()).
    double largest_up_to(double bound) const;
    // A draw conditioned on being at most `bound` (bound >= smallest()).
    double draw_up_to(double bound, Generator& generator) const;

    // What pack's arguments ask for: a mixture of `radii` with `weights`
    // (none: equal weights), or the uniform range [radius_min, radius_max]
    // (radius_max none: radius_min alone). Throws std::invalid_argument for
    // both kinds at once, neither, or weights without radii; the values
    // themselves are checked where they are used.
    static RadiusDistribution from_arguments(std::optional<double> radius_min, std::optional<double> radius_max,
                                             const std::optional<std::vector<double>>& radii,
                                             const std::optional<std::vector<double>>& weights);

private:
    RadiusDistribution() = default;
    // Mixtures: how many radii are at most `bound`.
    std::size_t count_up_to(double bound) const;
    // Mixtures: the radius of the first `count` whose running weight passes
    // u times theirs.
    double pick(double u, std::size_t count) const;

    double smallest_ = 0.0;
    double largest_ = 0.0;
    std::vector<double> radii_;       // mixtures: ascending
    std::vector<double> cumulative_;  // mixtures: running sums of the weights
};

}  // namespace rsapack
