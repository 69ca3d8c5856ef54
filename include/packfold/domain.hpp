#pragma once

#include <cmath>
#include <stdexcept>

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

}  // namespace packfold
