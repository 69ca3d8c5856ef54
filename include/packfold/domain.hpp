#pragma once

#include <cmath>
#include <stdexcept>

#include "packfold/vector3d.hpp"

namespace packfold {

// The simulation box. When `periodic` is set, all three directions wrap.
struct Domain {
    double length_x;
    double length_y;
    double length_z;
    bool periodic;
};

// 4*pi/3 rounded to the nearest double: a sphere's volume per cubed radius.
constexpr double sphere_volume_factor = 4.1887902047863905;

// What makes a box: finite, non-negative edges (NaN fails).
inline bool is_valid_edge(double length) { return std::isfinite(length) && length >= 0.0; }

inline bool has_valid_edges(const Domain& domain) {
    return is_valid_edge(domain.length_x) && is_valid_edge(domain.length_y) && is_valid_edge(domain.length_z);
}

// Throws std::invalid_argument unless has_valid_edges(domain).
inline void check_edges(const Domain& domain) {
    if (!has_valid_edges(domain)) {
        throw std::invalid_argument("Domain edge lengths must be finite and non-negative.");
    }
}

// Multiplied in this order wherever a volume is needed, so that every
// result built on it rounds alike.
inline double volume(const Domain& domain) { return (domain.length_x * domain.length_y) * domain.length_z; }

// The component of a displacement along an edge of `length`, shifted by one
// length at most: a component of exactly half the edge stays as it is.
inline double minimum_image(double delta, double length) {
    const double half = length * 0.5;
    if (delta > half) {
        return delta - length;
    }
    if (delta < -half) {
        return delta + length;
    }
    return delta;
}

// (dx * dx + dy * dy) + dz * dz of the displacement b - a (minimum image when
// periodic): the one order of operations every pair test of a run and every
// sampled pair distance round alike.
inline double squared_pair_distance(const Vector3d& a, const Vector3d& b, const Domain& domain) {
    double dx = b.x - a.x;
    double dy = b.y - a.y;
    double dz = b.z - a.z;
    if (domain.periodic) {
        dx = minimum_image(dx, domain.length_x);
        dy = minimum_image(dy, domain.length_y);
        dz = minimum_image(dz, domain.length_z);
    }
    return (dx * dx + dy * dy) + dz * dz;
}

}  // namespace packfold
