#pragma once

namespace packfold {

// A point or displacement in space. Arrays of it are laid out as
// consecutive x, y, z triples, which the NumPy views rely on.
struct Vector3d {
    double x;
    double y;
    double z;
};

static_assert(sizeof(Vector3d) == 3 * sizeof(double), "Vector3d must be three packed doubles");

}  // namespace packfold
