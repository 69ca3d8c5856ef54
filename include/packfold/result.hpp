#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packfold/domain.hpp"
#include "packfold/vector3d.hpp"

namespace packfold {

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
    // pair-correlation arrays.
    void compute_pair_correlation_function(std::uint64_t bins = 90, std::uint64_t maximum_number_of_pairs = 250000,
                                           std::uint64_t random_seed = 0);
};

// One line naming the record: "<Result: 2474 particles in periodic box 20 × 20 × 20, g(r) in 90 bins>".
std::string summary_line(const Result& result);

}  // namespace packfold
