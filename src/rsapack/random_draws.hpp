#pragma once

#include <cmath>

#include "generator.hpp"

namespace rsapack {

// Uniform double in [0, 1) from the top 53 bits of one output: a fixed
// conversion, unlike std::uniform_real_distribution, whose output the
// standard library may choose.
inline double unit_draw(Generator& generator) { return static_cast<double>(generator() >> 11) * 0x1.0p-53; }

// The coordinate a unit draw u in [0, 1) gives. Periodic: uniform in [0, length). Closed: uniform in [radius, length -
// radius], nudged by an ulp where rounding would let the sphere poke out of the box.
inline double coordinate_from_unit(double u, double length, double radius, bool periodic) {
    if (periodic) {
        const double x = length * u;
        return x < length ? x : 0.0;
    }
    double x = radius + (length - 2.0 * radius) * u;
    while (x + radius > length) {
        x = std::nextafter(x, 0.0);
    }
    while (x - radius < 0.0) {
        x = std::nextafter(x, length);
    }
    return x;
}

inline double draw_coordinate(Generator& generator, double length, double radius, bool periodic) {
    return coordinate_from_unit(unit_draw(generator), length, radius, periodic);
}

}  // namespace rsapack
