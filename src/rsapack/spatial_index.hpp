#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "packfold/domain.hpp"
#include "packfold/vector3d.hpp"

namespace rsapack {

// Placed spheres bucketed by cell, for the overlap test of a candidate and the
// coverage test of a voxel.
class SpatialIndex {
public:
    // `expected_spheres` bounds how many spheres the run may place; it sizes
    // the grid. No sphere inserted may be larger than `radius_max`.
    SpatialIndex(const packfold::Domain& domain, double radius_max, double expected_spheres);

    // True when a sphere of radius `radius` at `centre` would overlap one of
    // the placed spheres (minimum image when periodic).
    bool overlaps(const packfold::Vector3d& centre, double radius) const;

    // For candidate centres in the box [low, high]: below `radius` when the
    // exclusion zone of one placed sphere for candidates of radius `radius`
    // (the points closer than r_j + radius to its centre), shrunk by `slack`,
    // holds the whole box, so that no such candidate fits there. Otherwise an
    // upper bound, at most `cap`, on the radius of a candidate that may fit
    // (with `bound` false, simply `cap`).
    double largest_fit(const double low[3], const double high[3], double radius, double slack, double cap,
                       bool bound) const;

    void insert(const packfold::Vector3d& centre, double radius);

private:
    // One axis of the cell grid: cells of equal width, at least 2 * radius_max,
    // so that a candidate's overlaps lie in the cells next to its own.
    struct GridAxis {
        double length = 0.0;
        std::int64_t cells = 1;
        double cell_width = 0.0;
        bool periodic = false;

        std::int64_t cell_of(double coordinate) const;
        void neighbourhood(double coordinate, double reach, std::int64_t& first, std::int64_t& count) const;
        std::int64_t wrap(std::int64_t index) const;
    };

    // Each entry carries its sphere's centre and radius, so that walking a
    // cell touches one entry per sphere and nothing else.
    struct Entry {
        packfold::Vector3d centre;
        double radius;
        std::size_t next;  // next sphere of the same cell, or no_sphere
    };

    static constexpr std::size_t no_sphere = static_cast<std::size_t>(-1);

    std::size_t cell_of(const packfold::Vector3d& centre) const;
    template <typename Visit>
    bool any_cell(std::size_t home, const std::int64_t first[3], const std::int64_t count[3], Visit visit) const;
    bool cell_overlaps(std::size_t cell, const packfold::Vector3d& centre, double radius) const;
    bool cell_fit(std::size_t cell, const double middle[3], const double half[3], double radius, double slack,
                  bool bound, double& fit) const;
    bool touches(const packfold::Vector3d& a, double radius_a, const packfold::Vector3d& b, double radius_b) const;

    double radius_max_;
    GridAxis axes_[3];
    std::vector<std::size_t> heads_;
    std::vector<Entry> entries_;
};

}  // namespace rsapack
