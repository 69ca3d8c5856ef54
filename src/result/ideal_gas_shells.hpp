#pragma once
// The volume an ideal gas gives each bin of g(r): the divisor's share of
// uniform independent pairs, times the box volume.
//
// In a periodic box (r below half the shortest edge) every shell around a
// particle lies wholly in the box, so bin i's volume is the shell's,
// (4 pi / 3)(r_out^3 - r_in^3). In a closed box the shells of particles near
// a wall reach outside it: two uniform independent points lie at distance r
// with density 4 pi r^2 gbar(r) / V^2, where, for an a x b x c box,
//
//     gbar(r) = abc - (r / 2)(ab + bc + ca) + (2 r^2 / (3 pi))(a + b + c) - r^3 / (4 pi)
//
// is the overlap volume of the box with its own translate by r, averaged
// over directions (exact up to the shortest edge). Bin i's volume is then
// the integral of 4 pi r^2 gbar(r) / V over [i dr, (i + 1) dr). In units of
// the bin width dr, with u = dr / a, v = dr / b, w = dr / c, it is
//
//     dr^3 [(4 pi / 3) P3 - (pi / 2) q1 P4 + (8 / 15) q2 P5 - (1 / 6) q3 P6]
//
// where q1 = u + v + w, q2 = uv + vw + wu, q3 = uvw and Pk = (i + 1)^k - i^k.
// Each Pk is formed as a sum of positive terms, (i + 1)^(k - 1) + i P(k - 1),
// so the differences lose nothing to cancellation, and every term stays near
// i^2 in size: no overflow or underflow from high powers of the edges.

#include <cstdint>

#include "packfold/domain.hpp"

namespace packfold::detail {

// Bin volumes of the closed box `domain` for bins of width `bin_width`; the
// operations run in the order written, which the README states.
class ClosedBoxShells {
public:
    ClosedBoxShells(const Domain& domain, double bin_width) {
        const double u = bin_width / domain.length_x;
        const double v = bin_width / domain.length_y;
        const double w = bin_width / domain.length_z;
        linear_ = half_pi * ((u + v) + w);
        quadratic_ = 8.0 * (((u * v) + (v * w)) + (w * u));
        cubic_ = (u * v) * w;
        width_cubed_ = (bin_width * bin_width) * bin_width;
    }

    double volume(std::uint64_t bin) const {
        const double x = static_cast<double>(bin);
        const double y = static_cast<double>(bin + 1);
        const double y2 = y * y;
        const double y3 = y2 * y;
        const double y4 = y3 * y;
        const double y5 = y4 * y;
        const double p3 = y2 + x * (y + x);
        const double p4 = y3 + x * p3;
        const double p5 = y4 + x * p4;
        const double p6 = y5 + x * p5;
        const double bracket =
            ((sphere_volume_factor * p3 - linear_ * p4) + (quadratic_ * p5) / 15.0) - (cubic_ * p6) / 6.0;
        return width_cubed_ * bracket;
    }

private:
    static constexpr double half_pi = 1.5707963267948966;  // pi / 2 rounded to the nearest double

    double linear_;       // (pi / 2) q1
    double quadratic_;    // 8 q2
    double cubic_;        // q3
    double width_cubed_;  // dr^3
};

}  // namespace packfold::detail
