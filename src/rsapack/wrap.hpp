#pragma once

#include <cstddef>

#include "packfold/domain.hpp"

namespace rsapack {

// Writes `count` points (x, y, z triples) from `points` to `wrapped`, each
// coordinate moved by a whole number of box lengths into [0, L) along its
// axis. The result is the representable value nearest, on the periodic axis,
// to the exact one: a tiny negative coordinate whose image L - |x| rounds to L
// becomes 0.0, the same point of the periodic box. `points` and `wrapped` may
// be the same buffer.
//
// Throws std::invalid_argument for a closed box (it has no images to wrap
// into), a zero edge length, or a coordinate that is not finite; nothing is
// written then.
void wrap_into_box(const packfold::Domain& domain, const double* points, double* wrapped, std::size_t count);

}  // namespace rsapack
