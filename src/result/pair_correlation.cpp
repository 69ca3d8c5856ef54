#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "packfold/result.hpp"

namespace packfold {

namespace {

// 4*pi/3 rounded to the nearest double.
constexpr double sphere_volume_factor = 4.1887902047863905;

// Uniform index in [0, n) by Lemire's multiply-and-reject method.
std::uint64_t bounded_draw(std::mt19937_64& generator, std::uint64_t n) {
    unsigned __int128 product = static_cast<unsigned __int128>(generator()) * n;
    auto low = static_cast<std::uint64_t>(product);
    if (low < n) {
        const std::uint64_t threshold = (0 - n) % n;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(generator()) * n;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

// One shift at most: a component of exactly half the edge stays as it is.
double minimum_image(double delta, double length) {
    const double half = length * 0.5;
    if (delta > half) {
        return delta - length;
    }
    if (delta < -half) {
        return delta + length;
    }
    return delta;
}

}  // namespace

double sample_pair_distance(std::uint64_t n,
                            const std::vector<Vector3d>& positions,
                            std::mt19937_64& generator,
                            const Domain& domain) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    do {
        a = bounded_draw(generator, n);
        b = bounded_draw(generator, n);
    } while (a == b);

    double dx = positions[b].x - positions[a].x;
    double dy = positions[b].y - positions[a].y;
    double dz = positions[b].z - positions[a].z;
    if (domain.periodic) {
        dx = minimum_image(dx, domain.length_x);
        dy = minimum_image(dy, domain.length_y);
        dz = minimum_image(dz, domain.length_z);
    }
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

void Result::compute_pair_correlation_function(std::uint64_t bins,
                                               std::uint64_t maximum_number_of_pairs,
                                               std::uint64_t random_seed) {
    // Emptied first, so that a failure below leaves no stale or half-built estimate.
    pair_correlation_centers.clear();
    pair_correlation_values.clear();

    const std::uint64_t n = positions.size();
    if (n <= 1) {
        return;
    }

    const double shortest_edge = std::min(std::min(domain.length_x, domain.length_y), domain.length_z);
    const double r_max = shortest_edge * 0.5;
    const double bin_width = r_max / static_cast<double>(bins);

    std::vector<std::uint64_t> histogram(bins);  // length_error from 2^60 counters on
    if (bins == 0) {
        return;  // the draws could not land anywhere
    }

    std::mt19937_64 generator(random_seed);
    const double bin_limit = static_cast<double>(bins);
    for (std::uint64_t s = 0; s < maximum_number_of_pairs; ++s) {
        const double distance = sample_pair_distance(n, positions, generator, domain);
        if (distance < r_max) {
            // Comparing before truncating drops exactly the indices >= bins
            // and never converts an out-of-range double.
            const double scaled = distance / bin_width;
            if (scaled < bin_limit) {
                ++histogram[static_cast<std::uint64_t>(scaled)];
            }
        }
    }

    std::vector<double> centers(bins, 0.0);
    std::vector<double> values(bins, 0.0);
    const double density =
        static_cast<double>(n) / ((domain.length_x * domain.length_y) * domain.length_z);
    // Pairs drawn per particle: with it the divisor is the expected count of
    // an ideal gas, so g(r) tends to 1 for uncorrelated particles.
    const double pairs_per_particle =
        static_cast<double>(maximum_number_of_pairs) / static_cast<double>(n);
    for (std::uint64_t i = 0; i < bins; ++i) {
        const double r_in = static_cast<double>(i) * bin_width;
        const double r_out = static_cast<double>(i + 1) * bin_width;
        centers[i] = (r_in + r_out) * 0.5;
        const double shell = (r_out * r_out) * r_out - (r_in * r_in) * r_in;
        const double divisor = ((shell * sphere_volume_factor) * density) * pairs_per_particle;
        values[i] = divisor > 0.0 ? static_cast<double>(histogram[i]) / divisor : 0.0;
    }
    pair_correlation_centers = std::move(centers);
    pair_correlation_values = std::move(values);
}

}  // namespace packfold
