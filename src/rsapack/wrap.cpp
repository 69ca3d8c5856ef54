#include "wrap.hpp"

#include <cmath>
#include <stdexcept>

namespace rsapack {

namespace {

double wrap_coordinate(double value, double length) {
    // fmod is exact, so the only rounding is in adding one length.
    double wrapped = std::fmod(value, length);
    if (wrapped < 0.0) {
        wrapped += length;
        if (wrapped >= length) {
            wrapped = 0.0;  // L - tiny rounded to L, which is the point 0 of the periodic axis
        }
    }
    return wrapped + 0.0;  // -0.0 (a negative multiple of L) as 0.0
}

}  // namespace

void wrap_into_box(const packfold::Domain& domain, const double* points, double* wrapped, std::size_t count) {
    if (!domain.periodic) {
        throw std::invalid_argument("Only a periodic box can wrap points; a closed box has no images to wrap into.");
    }
    packfold::check_edges(domain);
    const double lengths[3] = {domain.length_x, domain.length_y, domain.length_z};
    for (double length : lengths) {
        if (!(length > 0.0)) {
            throw std::invalid_argument("A box with a zero edge length cannot wrap points.");
        }
    }
    for (std::size_t i = 0; i < 3 * count; ++i) {
        if (!std::isfinite(points[i])) {
            throw std::invalid_argument("Points to wrap must have finite coordinates.");
        }
    }
    for (std::size_t i = 0; i < 3 * count; ++i) {
        wrapped[i] = wrap_coordinate(points[i], lengths[i % 3]);
    }
}

}  // namespace rsapack
