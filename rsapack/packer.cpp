#include "packer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace rsapack {

using packfold::Domain;
using packfold::Result;
using packfold::Statistics;
using packfold::Vector3d;

namespace {

// 4*pi/3 rounded to the nearest double.
constexpr double sphere_volume_factor = 4.1887902047863905;

// Upper bound on the cell count: 16 MiB of cell heads. Beyond it cells grow
// wider than 2 * radius_max, which stays correct but costs more per attempt.
constexpr double max_cell_count = 2097152.0;

constexpr std::size_t no_sphere = static_cast<std::size_t>(-1);

// Uniform double in [0, 1) from the top 53 bits of one output: a fixed
// conversion, unlike std::uniform_real_distribution, whose output the
// standard library may choose.
double unit_draw(std::mt19937_64& generator) {
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

double minimum_image(double delta, double length) {
    // Both centres lie in [0, length), so one shift is enough.
    if (delta > length * 0.5) {
        return delta - length;
    }
    if (delta < -length * 0.5) {
        return delta + length;
    }
    return delta;
}

void validate(const Domain& domain, double radius_min, double radius_max, std::uint64_t max_consecutive_rejections) {
    if (!(std::isfinite(radius_min) && radius_min > 0.0 && std::isfinite(radius_max) && radius_max > 0.0)) {
        throw std::invalid_argument("radius_min and radius_max must be finite and positive.");
    }
    if (radius_min > radius_max) {
        throw std::invalid_argument("radius_min must not exceed radius_max.");
    }
    for (double length : {domain.length_x, domain.length_y, domain.length_z}) {
        if (!(std::isfinite(length) && length > 0.0)) {
            throw std::invalid_argument("The domain's edge lengths must be finite and positive.");
        }
    }
    const double shortest_edge = std::min(std::min(domain.length_x, domain.length_y), domain.length_z);
    if (2.0 * radius_max > shortest_edge) {
        throw std::invalid_argument("2 * radius_max must not exceed the shortest edge of the domain.");
    }
    if (max_consecutive_rejections == 0) {
        throw std::invalid_argument("max_consecutive_rejections must be at least 1.");
    }
}

// One axis of the cell grid: cells of equal width, at least 2 * radius_max,
// so that a candidate's overlaps lie in the cells next to its own.
struct GridAxis {
    double length = 0.0;
    std::int64_t cells = 1;
    double cell_width = 0.0;
    bool periodic = false;

    std::int64_t cell_of(double coordinate) const {
        const auto index = static_cast<std::int64_t>(coordinate / cell_width);
        return std::min(std::max(index, std::int64_t{0}), cells - 1);
    }

    // Cells that may hold a centre within `reach` of `coordinate`, as the
    // range [first, first + count) to be taken modulo `cells`. A periodic
    // range that would wrap onto itself covers every cell exactly once.
    void neighbourhood(double coordinate, double reach, std::int64_t& first, std::int64_t& count) const {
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

    // A neighbourhood narrower than the grid lies within (-cells, 2 * cells),
    // so one shift wraps it (and spares an integer division per cell).
    std::int64_t wrap(std::int64_t index) const {
        if (index < 0) {
            return index + cells;
        }
        if (index >= cells) {
            return index - cells;
        }
        return index;
    }
};

// Spheres bucketed by cell, as singly linked lists threaded through a vector.
// Each entry carries its sphere's centre and radius, so that walking a cell
// touches one entry per sphere and nothing else.
class CellGrid {
public:
    CellGrid(const Domain& domain, double radius_max, double expected_spheres) {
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

    // True when a sphere of radius `radius` at `centre` would overlap one of
    // the placed spheres, none of which is larger than `radius_max`.
    bool overlaps(const Vector3d& centre, double radius, double radius_max) const {
        const double coordinates[3] = {centre.x, centre.y, centre.z};
        std::int64_t first[3];
        std::int64_t count[3];
        for (int a = 0; a < 3; ++a) {
            // The slack covers rounding in the cell arithmetic; visiting a
            // cell too many only costs time.
            const double reach = (radius + radius_max) + 1e-6 * axes_[a].cell_width;
            axes_[a].neighbourhood(coordinates[a], reach, first[a], count[a]);
        }
        // The candidate's own cell is the likeliest to hold an overlap, and
        // most candidates of a dense packing are rejected: look there first.
        const std::size_t home = cell_of(centre);
        if (cell_overlaps(home, centre, radius)) {
            return true;
        }
        for (std::int64_t i = 0; i < count[0]; ++i) {
            const std::int64_t row = axes_[0].wrap(first[0] + i) * axes_[1].cells;
            for (std::int64_t j = 0; j < count[1]; ++j) {
                const std::int64_t column = (row + axes_[1].wrap(first[1] + j)) * axes_[2].cells;
                for (std::int64_t k = 0; k < count[2]; ++k) {
                    const auto cell = static_cast<std::size_t>(column + axes_[2].wrap(first[2] + k));
                    if (cell != home && cell_overlaps(cell, centre, radius)) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    void insert(const Vector3d& centre, double radius) {
        const std::size_t cell = cell_of(centre);
        entries_.push_back(Entry{centre, radius, heads_[cell]});
        heads_[cell] = entries_.size() - 1;
    }

private:
    struct Entry {
        Vector3d centre;
        double radius;
        std::size_t next;  // next sphere of the same cell, or no_sphere
    };

    std::size_t cell_of(const Vector3d& centre) const {
        const std::int64_t cx = axes_[0].cell_of(centre.x);
        const std::int64_t cy = axes_[1].cell_of(centre.y);
        const std::int64_t cz = axes_[2].cell_of(centre.z);
        return static_cast<std::size_t>((cx * axes_[1].cells + cy) * axes_[2].cells + cz);
    }

    bool cell_overlaps(std::size_t cell, const Vector3d& centre, double radius) const {
        for (std::size_t s = heads_[cell]; s != no_sphere; s = entries_[s].next) {
            if (touches(centre, radius, entries_[s].centre, entries_[s].radius)) {
                return true;
            }
        }
        return false;
    }

    bool touches(const Vector3d& a, double radius_a, const Vector3d& b, double radius_b) const {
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

    GridAxis axes_[3];
    std::vector<std::size_t> heads_;
    std::vector<Entry> entries_;
};

// Periodic: uniform in [0, length). Closed: uniform in [radius, length - radius],
// nudged by an ulp where rounding would let the sphere poke out of the box.
double draw_coordinate(std::mt19937_64& generator, double length, double radius, bool periodic) {
    const double u = unit_draw(generator);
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

void fill_radius_statistics(const std::vector<double>& radii, Statistics& statistics) {
    if (radii.empty()) {
        return;  // all five stay zero
    }
    const auto n = static_cast<double>(radii.size());
    double sum = 0.0;
    for (double r : radii) {
        sum += r;
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (double r : radii) {
        squares += (r - mean) * (r - mean);
    }

    std::vector<double> sorted = radii;
    const std::size_t middle = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle), sorted.end());
    double median = sorted[middle];
    if (sorted.size() % 2 == 0) {
        const double below = *std::max_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle));
        median = (below + median) * 0.5;
    }

    const auto [smallest, largest] = std::minmax_element(radii.begin(), radii.end());
    statistics.radius_min = *smallest;
    statistics.radius_max = *largest;
    statistics.radius_mean = mean;
    statistics.radius_median = median;
    statistics.radius_std = std::sqrt(squares / n);  // population deviation
}

}  // namespace

std::pair<Result, Statistics> pack(const Domain& domain, double radius_min, double radius_max,
                                   std::uint64_t max_consecutive_rejections, std::uint64_t seed,
                                   std::uint64_t max_spheres) {
    validate(domain, radius_min, radius_max, max_consecutive_rejections);
    const auto start = std::chrono::steady_clock::now();

    const double volume = (domain.length_x * domain.length_y) * domain.length_z;
    // No more spheres than the box holds by volume: sizes the cell grid.
    const double volume_bound = volume / (sphere_volume_factor * ((radius_min * radius_min) * radius_min));
    const double expected_spheres = std::min(volume_bound, static_cast<double>(max_spheres));

    CellGrid grid(domain, radius_max, expected_spheres);
    std::vector<Vector3d> positions;
    std::vector<double> radii;
    std::mt19937_64 generator(seed);
    Statistics statistics{};
    double tracked_fraction = 0.0;

    while (statistics.accepted_insertions < max_spheres &&
           statistics.consecutive_rejections < max_consecutive_rejections) {
        // Draw order is part of reproducibility: radius, then x, y, z.
        const double radius = std::min(radius_min + (radius_max - radius_min) * unit_draw(generator), radius_max);
        Vector3d centre{};
        centre.x = draw_coordinate(generator, domain.length_x, radius, domain.periodic);
        centre.y = draw_coordinate(generator, domain.length_y, radius, domain.periodic);
        centre.z = draw_coordinate(generator, domain.length_z, radius, domain.periodic);
        ++statistics.attempted_insertions;

        if (grid.overlaps(centre, radius, radius_max)) {
            ++statistics.rejected_insertions;
            ++statistics.consecutive_rejections;
            continue;
        }
        grid.insert(centre, radius);
        positions.push_back(centre);
        radii.push_back(radius);
        tracked_fraction += (sphere_volume_factor * ((radius * radius) * radius)) / volume;
        ++statistics.accepted_insertions;
        statistics.consecutive_rejections = 0;
    }

    statistics.sphere_count = positions.size();
    statistics.packing_fraction_simulator = tracked_fraction;
    double sphere_volume = 0.0;
    for (double r : radii) {
        sphere_volume += sphere_volume_factor * ((r * r) * r);
    }
    statistics.packing_fraction_geometry = sphere_volume / volume;
    fill_radius_statistics(radii, statistics);

    Result result(std::move(positions), std::move(radii), domain);
    statistics.total_runtime_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {std::move(result), statistics};
}

}  // namespace rsapack
