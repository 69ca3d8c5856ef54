#pragma once
// The volume an ideal gas gives a distance bin: the divisor that makes g(r)
// tend to 1 for uncorrelated particles, used by the sampled and the exact
// estimator alike.
//
// In a periodic box (r below half the shortest edge) every shell around a
// particle lies wholly in the box, so the bin [r_in, r_out) has the shell's
// volume, (4 pi / 3)(r_out^3 - r_in^3). In a closed box the shells of
// particles near a wall reach outside it: two uniform independent points lie
// at distance r with density 4 pi r^2 gbar(r) / V^2, where, for an a x b x c
// box,
//
//     gbar(r) = abc - (r / 2)(ab + bc + ca) + (2 r^2 / (3 pi))(a + b + c) - r^3 / (4 pi)
//
// is the overlap volume of the box with its own translate by r, averaged
// over directions (exact up to the shortest edge). The bin's volume is then
// the integral of 4 pi r^2 gbar(r) / V over it. In units of a length `unit`,
// with x = r_in / unit, y = r_out / unit, u = unit / a, v = unit / b,
// w = unit / c, it is
//
//     unit^3 [(4 pi / 3) D3 - (pi / 2) q1 D4 + (8 / 15) q2 D5 - (1 / 6) q3 D6]
//
// where q1 = u + v + w, q2 = uv + vw + wu, q3 = uvw and Dk = y^k - x^k.
// Each Dk is formed as a sum of positive terms (see power_differences), so
// the differences lose nothing to cancellation, and with a unit near the bin
// width or the box's size no term comes near overflow or underflow (the
// plain polynomial in r overflows in r^6 for boxes of edge above about 1e51
// and loses that term to underflow below about 1e-51).

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "packfold/domain.hpp"

namespace packfold {

// y^k - x^k for k = 1 ... 6 at index k (index 0 unused).
using PowerDifferences = std::array<double, 7>;

// The power differences of x and y, given with their difference `width`
// (y - x, passed on its own so that it keeps its precision), each as
// y^(k-1)·width + x·(y^(k-1) - x^(k-1)): a sum of positive terms for
// 0 <= x < y. With width 1.0 every product by it is exact.
inline PowerDifferences power_differences(double x, double y, double width) {
    PowerDifferences difference{};
    difference[1] = width;
    double y_power = y;  // y^(k - 1): y, y·y, (y·y)·y, ...
    for (std::size_t k = 2; k < difference.size(); ++k) {
        difference[k] = y_power * width + x * difference[k - 1];
        y_power = y_power * y;
    }
    return difference;
}

// The ideal-gas volumes of the bins of one box, in units of `unit`. The
// operations run in the order written, which docs/pair-correlation.md states
// for the sampled estimator and its tests pin bit for bit.
class IdealGasShells {
public:
    IdealGasShells(const Domain& domain, double unit) : periodic_(domain.periodic), unit_(unit) {
        const double u = unit / domain.length_x;
        const double v = unit / domain.length_y;
        const double w = unit / domain.length_z;
        linear_ = half_pi * ((u + v) + w);
        quadratic_ = 8.0 * (((u * v) + (v * w)) + (w * u));
        cubic_ = (u * v) * w;
        unit_cubed_ = (unit * unit) * unit;
    }

    double unit() const { return unit_; }
    double unit_cubed() const { return unit_cubed_; }

    // The bracket above, over unit^3, for the power differences `d` in units.
    // It is linear in them, so sums of differences over many pairs give the
    // sum of their volumes.
    double in_units(const PowerDifferences& d) const {
        if (periodic_) {
            return sphere_volume_factor * d[3];
        }
        return ((sphere_volume_factor * d[3] - linear_ * d[4]) + (quadratic_ * d[5]) / 15.0) - (cubic_ * d[6]) / 6.0;
    }

    // The volume of [x·unit, y·unit), with width = y - x.
    double shell_volume(double x, double y, double width) const {
        return unit_cubed_ * in_units(power_differences(x, y, width));
    }

    // The volume of [r_in, r_out) for any edges 0 <= r_in < r_out.
    double shell_volume_between(double r_in, double r_out) const {
        return shell_volume(r_in / unit_, r_out / unit_, (r_out - r_in) / unit_);
    }

    // The volume of bin i of equal bins of width `unit`, [i·unit, (i + 1)·unit).
    // A periodic box keeps the difference of cubes, ((r_out·r_out)·r_out -
    // (r_in·r_in)·r_in)·(4 pi / 3), the order the sampled estimator has
    // always had.
    double equal_bin_volume(std::uint64_t bin) const {
        const double x = static_cast<double>(bin);
        const double y = static_cast<double>(bin + 1);
        if (periodic_) {
            const double r_in = x * unit_;
            const double r_out = y * unit_;
            return ((r_out * r_out) * r_out - (r_in * r_in) * r_in) * sphere_volume_factor;
        }
        return shell_volume(x, y, 1.0);
    }

private:
    static constexpr double half_pi = 1.5707963267948966;  // pi / 2 rounded to the nearest double

    bool periodic_;
    double unit_;
    double linear_;      // (pi / 2) q1
    double quadratic_;   // 8 q2
    double cubic_;       // q3
    double unit_cubed_;  // unit^3
};

// A unit of the box's own size for bins of any edges: the power of two at or
// below its shortest edge, so that scaling by it is exact and every distance
// a bin may reach is at most 2 in it. Needs edges > 0.
inline double box_length_unit(const Domain& domain) {
    const double shortest = std::fmin(std::fmin(domain.length_x, domain.length_y), domain.length_z);
    return std::ldexp(1.0, std::ilogb(shortest));
}

// Refuses a box whose volume is not a finite double, or (edges > 0) whose
// unit of length has a cube below the normal doubles, in which the shell
// volumes are formed: the ideal-gas divisors would come out 0 or NaN, and g(r)
// silently 0. A box of edges 0 has no pairs to count and is let through.
inline void check_box_volume(const Domain& domain) {
    if (!std::isfinite(volume(domain))) {
        throw std::invalid_argument("The box is too large for g(r): the product of its edges overflows a double.");
    }
    const double shortest = std::fmin(std::fmin(domain.length_x, domain.length_y), domain.length_z);
    if (shortest > 0.0) {
        const double unit = box_length_unit(domain);
        if ((unit * unit) * unit < std::numeric_limits<double>::min()) {
            throw std::invalid_argument(
                "The box is too small for g(r): the cube of its shortest edge underflows a double.");
        }
    }
}

// The ideal-gas volume of the distance bin [r_in, r_out) in `domain`, whose
// edges must be > 0.
inline double ideal_gas_shell_volume(const Domain& domain, double r_in, double r_out) {
    return IdealGasShells(domain, box_length_unit(domain)).shell_volume_between(r_in, r_out);
}

}  // namespace packfold
