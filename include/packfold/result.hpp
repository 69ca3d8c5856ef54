#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "packfold/domain.hpp"
#include "packfold/vector3d.hpp"

namespace packfold {

// The most bins compute_pair_correlation_function takes: no array of 8-byte
// counters can be longer (objects are at most PTRDIFF_MAX bytes), so more is
// refused as an argument before anything is allocated.
constexpr std::uint64_t max_pair_correlation_bins =
    static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(std::uint64_t);

// One finished packing: particle centres and radii, the box, and the latest
// estimate of the radial pair correlation function g(r).
class Result {
public:
    Domain domain;
    std::vector<Vector3d> positions;
    std::vector<double> radii;
    std::vector<double> pair_correlation_centers;
    std::vector<double> pair_correlation_values;

    Result(std::vector<Vector3d> positions, std::vector<double> radii, Domain domain);

    // Each inner array must hold exactly three values (x, y, z); throws
    // std::invalid_argument otherwise.
    Result(std::vector<std::vector<double>> positions, std::vector<double> radii, Domain domain);

    // Monte Carlo estimate of g(r) from `maximum_number_of_pairs` random pairs
    // drawn with a fresh mt19937_64 seeded with `random_seed`. Replaces both
    // pair-correlation arrays. Throws std::invalid_argument for more than
    // max_pair_correlation_bins bins (with two particles or more).
    void compute_pair_correlation_function(std::uint64_t bins = 90, std::uint64_t maximum_number_of_pairs = 250000,
                                           std::uint64_t random_seed = 0);
};

// One line naming the record: "<Result: 2474 particles in periodic box 20 × 20 × 20, g(r) in 90 bins>".
std::string summary_line(const Result& result);

}  // namespace packfold
