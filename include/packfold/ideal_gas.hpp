#pragma once

#include "packfold/domain.hpp"

namespace packfold {

// The volume that a distance bin [r_in, r_out) offers a pair of independent
// uniform points in `domain`, divided by the box volume V: the divisor that
// makes g(r) tend to 1 for an ideal gas.
//
// Periodic box: the full shell, (4/3)·pi·(r_out³ − r_in³).
// Closed a × b × c box: the integral of 4·pi·r²·γ(r) / V over the bin, where
//   γ(r) = abc − (r/2)(ab + bc + ca) + (2r²/(3pi))(a + b + c) − r³/(4pi)
// is the direction-averaged overlap of the box with its own translate by r
// (exact for r up to the shortest edge). Integrated term by term it is
//   Σ_n c_n·(r_out^n − r_in^n), n = 3 … 6,
// with the coefficients below; a periodic box has c_3 only.
struct IdealGasShellPolynomial {
    double c3;
    double c4;
    double c5;
    double c6;
};

inline IdealGasShellPolynomial ideal_gas_shell_polynomial(const Domain& domain) {
    const double a = domain.length_x;
    const double b = domain.length_y;
    const double c = domain.length_z;
    const double box_volume = volume(domain);
    if (domain.periodic || !(box_volume > 0.0)) {
        return {sphere_volume_factor, 0.0, 0.0, 0.0};
    }
    constexpr double half_pi = 1.5707963267948966;
    constexpr double eight_fifteenths = 0.5333333333333333;
    const double face_sum = ((a * b) + (b * c)) + (c * a);
    const double edge_sum = (a + b) + c;
    return {sphere_volume_factor, -((half_pi * face_sum) / box_volume), (eight_fifteenths * edge_sum) / box_volume,
            -((1.0 / 6.0) / box_volume)};
}

// The ideal-gas volume of the distance bin [r_in, r_out) in `domain` (see
// above), in one fixed order of operations. For a periodic box it is
// ((r_out³ − r_in³)·4pi/3) with each cube formed as (r·r)·r.
inline double ideal_gas_shell_volume(const Domain& domain, double r_in, double r_out) {
    const double cubes = (r_out * r_out) * r_out - (r_in * r_in) * r_in;
    const double shell = cubes * sphere_volume_factor;
    if (domain.periodic) {
        return shell;
    }
    const IdealGasShellPolynomial polynomial = ideal_gas_shell_polynomial(domain);
    const double fourth_out = (r_out * r_out) * (r_out * r_out);
    const double fourth_in = (r_in * r_in) * (r_in * r_in);
    const double fourths = fourth_out - fourth_in;
    const double fifths = fourth_out * r_out - fourth_in * r_in;
    const double sixths =
        ((r_out * r_out) * r_out) * ((r_out * r_out) * r_out) - ((r_in * r_in) * r_in) * ((r_in * r_in) * r_in);
    return ((shell + polynomial.c4 * fourths) + polynomial.c5 * fifths) + polynomial.c6 * sixths;
}

}  // namespace packfold
