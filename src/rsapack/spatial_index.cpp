#include "spatial_index.hpp"

#include <algorithm>
#include <cmath>

namespace rsapack {

using packfold::Domain;
using packfold::minimum_image;  // both centres lie in [0, length), so its one shift is enough
using packfold::Vector3d;

namespace {

// Upper bound on the cell count: 16 MiB of cell heads. Beyond it cells grow
// wider than 2 * radius_max, which stays correct but costs more per attempt.
constexpr double max_cell_count = 2097152.0;

}  // namespace

std::int64_t SpatialIndex::GridAxis::cell_of(double coordinate) const {
    const auto index = static_cast<std::int64_t>(coordinate / cell_width);
    return std::min(std::max(index, std::int64_t{0}), cells - 1);
}

// Cells that may hold a centre within `reach` of `coordinate`, as the range
// [first, first + count) to be taken modulo `cells`. A periodic range that
// would wrap onto itself covers every cell exactly once.
void SpatialIndex::GridAxis::neighbourhood(double coordinate, double reach, std::int64_t& first,
                                           std::int64_t& count) const {
    auto low = static_cast<std::int64_t>(std::floor((coordinate - reach) / cell_width));
    auto high = static_cast<std::int64_t>(std::floor((coordinate + reach) / cell_width));
    if (periodic) {
        if (high - low + 1 >= cells) {
            low = 0;
            high = cells - 1;
        }
    } else {
        low = std::max(low, std::int64_t{0});
        high = std::min(high, cells - 1);
    }
    first = low;
    count = high - low + 1;
}

// A neighbourhood narrower than the grid lies within (-cells, 2 * cells), so
// one shift wraps it (and spares an integer division per cell).
std::int64_t SpatialIndex::GridAxis::wrap(std::int64_t index) const {
    if (index < 0) {
        return index + cells;
    }
    if (index >= cells) {
        return index - cells;
    }
    return index;
}

SpatialIndex::SpatialIndex(const Domain& domain, double radius_max, double expected_spheres) : radius_max_(radius_max) {
    const double lengths[3] = {domain.length_x, domain.length_y, domain.length_z};
    const double cap = std::min(max_cell_count, std::max(64.0, 2.0 * expected_spheres));
    double counts[3];
    for (int a = 0; a < 3; ++a) {
        counts[a] = std::max(1.0, std::min(std::floor(lengths[a] / (2.0 * radius_max)), cap));
    }
    const double total = (counts[0] * counts[1]) * counts[2];
    if (total > cap) {
        const double scale = std::cbrt(cap / total);
        for (double& count : counts) {
            count = std::max(1.0, std::floor(count * scale));
        }
        while ((counts[0] * counts[1]) * counts[2] > cap) {
            *std::max_element(counts, counts + 3) -= 1.0;
        }
    }
    for (int a = 0; a < 3; ++a) {
        axes_[a].length = lengths[a];
        axes_[a].cells = static_cast<std::int64_t>(counts[a]);
        axes_[a].cell_width = lengths[a] / counts[a];
        axes_[a].periodic = domain.periodic;
    }
    heads_.assign(static_cast<std::size_t>(axes_[0].cells * axes_[1].cells * axes_[2].cells), no_sphere);
}

bool SpatialIndex::overlaps(const Vector3d& centre, double radius) const {
    const double coordinates[3] = {centre.x, centre.y, centre.z};
    std::int64_t first[3];
    std::int64_t count[3];
    for (int a = 0; a < 3; ++a) {
        // The slack covers rounding in the cell arithmetic; visiting a cell
        // too many only costs time.
        const double reach = (radius + radius_max_) + 1e-6 * axes_[a].cell_width;
        axes_[a].neighbourhood(coordinates[a], reach, first[a], count[a]);
    }
    // The candidate's own cell is the likeliest to hold an overlap, and most
    // candidates of a dense packing are rejected: look there first.
    return any_cell(cell_of(centre), first, count,
                    [&](std::size_t cell) { return cell_overlaps(cell, centre, radius); });
}

double SpatialIndex::largest_fit(const double low[3], const double high[3], double radius, double slack, double cap,
                                 bool bound) const {
    double middle[3];
    double half[3];
    std::int64_t first[3];
    std::int64_t count[3];
    for (int a = 0; a < 3; ++a) {
        middle[a] = (low[a] + high[a]) * 0.5;
        half[a] = (high[a] - low[a]) * 0.5;
        // A covering centre lies within r_j + radius of the middle; the bound
        // may leave farther spheres out, which only loosens it.
        const double reach = (radius + radius_max_) + 1e-6 * axes_[a].cell_width;
        axes_[a].neighbourhood(middle[a], reach, first[a], count[a]);
    }
    double fit = cap;
    const bool covered =
        any_cell(cell_of(Vector3d{middle[0], middle[1], middle[2]}), first, count,
                 [&](std::size_t cell) { return !cell_fit(cell, middle, half, radius, slack, bound, fit); });
    return covered ? -1.0 : fit;
}

void SpatialIndex::insert(const Vector3d& centre, double radius) {
    const std::size_t cell = cell_of(centre);
    entries_.push_back(Entry{centre, radius, heads_[cell]});
    heads_[cell] = entries_.size() - 1;
}

std::size_t SpatialIndex::cell_of(const Vector3d& centre) const {
    const std::int64_t cx = axes_[0].cell_of(centre.x);
    const std::int64_t cy = axes_[1].cell_of(centre.y);
    const std::int64_t cz = axes_[2].cell_of(centre.z);
    return static_cast<std::size_t>((cx * axes_[1].cells + cy) * axes_[2].cells + cz);
}

// Calls `visit` on `home`, then on every other cell of the neighbourhood
// [first, first + count) (per axis, modulo the axis's cells), and stops at the
// first call that returns true; returns whether one did.
template <typename Visit>
bool SpatialIndex::any_cell(std::size_t home, const std::int64_t first[3], const std::int64_t count[3],
                            Visit visit) const {
    if (visit(home)) {
        return true;
    }
    for (std::int64_t i = 0; i < count[0]; ++i) {
        const std::int64_t row = axes_[0].wrap(first[0] + i) * axes_[1].cells;
        for (std::int64_t j = 0; j < count[1]; ++j) {
            const std::int64_t column = (row + axes_[1].wrap(first[1] + j)) * axes_[2].cells;
            for (std::int64_t k = 0; k < count[2]; ++k) {
                const auto cell = static_cast<std::size_t>(column + axes_[2].wrap(first[2] + k));
                if (cell != home && visit(cell)) {
                    return true;
                }
            }
        }
    }
    return false;
}

bool SpatialIndex::cell_overlaps(std::size_t cell, const Vector3d& centre, double radius) const {
    for (std::size_t s = heads_[cell]; s != no_sphere; s = entries_[s].next) {
        if (touches(centre, radius, entries_[s].centre, entries_[s].radius)) {
            return true;
        }
    }
    return false;
}

// False when one sphere of the cell covers the box (see largest_fit);
// otherwise lowers `fit` to what the cell's spheres leave, if `bound`.
bool SpatialIndex::cell_fit(std::size_t cell, const double middle[3], const double half[3], double radius, double slack,
                            bool bound, double& fit) const {
    for (std::size_t s = heads_[cell]; s != no_sphere; s = entries_[s].next) {
        const Vector3d& c = entries_[s].centre;
        double far[3] = {c.x - middle[0], c.y - middle[1], c.z - middle[2]};
        for (int a = 0; a < 3; ++a) {
            if (axes_[a].periodic) {
                far[a] = minimum_image(far[a], axes_[a].length);
            }
            // Distance to the box's farthest face along this axis.
            far[a] = std::fabs(far[a]) + half[a];
        }
        const double far_squared = (far[0] * far[0] + far[1] * far[1]) + far[2] * far[2];
        const double reach = (entries_[s].radius + radius) - slack;
        if (reach > 0.0 && far_squared < reach * reach) {
            return false;
        }
        if (bound) {
            // No candidate anywhere in the box is farther from this centre.
            fit = std::min(fit, (std::sqrt(far_squared) + slack) - entries_[s].radius);
        }
    }
    return true;
}

bool SpatialIndex::touches(const Vector3d& a, double radius_a, const Vector3d& b, double radius_b) const {
    double dx = b.x - a.x;
    double dy = b.y - a.y;
    double dz = b.z - a.z;
    if (axes_[0].periodic) {
        dx = minimum_image(dx, axes_[0].length);
        dy = minimum_image(dy, axes_[1].length);
        dz = minimum_image(dz, axes_[2].length);
    }
    const double contact = radius_a + radius_b;
    return (dx * dx + dy * dy) + dz * dz < contact * contact;
}

}  // namespace rsapack
