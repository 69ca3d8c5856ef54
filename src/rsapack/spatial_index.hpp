#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fetch_ahead.hpp"
#include "huge_pages.hpp"
#include "packfold/domain.hpp"
#include "packfold/vector3d.hpp"

namespace rsapack {

// A placed sphere as seen from a point: its centre's offset from the point and
// its radius.
struct NearbySphere {
    double offset[3];
    double radius;
    std::uint32_t id;  // its place in the index (see SpatialIndex::overlaps_sphere), or no_sphere
};

// An id beyond what NearbySphere holds.
constexpr std::uint32_t no_sphere = ~std::uint32_t{0};

// True when `sphere`'s exclusion zone for candidates of radius `radius`,
// shrunk by `slack`, holds the whole box of half-widths `half` around `shift`
// (the offsets' frame); `far_squared` gets the squared distance from the
// sphere's centre to the box's farthest corner.
inline bool covers(const NearbySphere& sphere, const double shift[3], const double half[3], double radius, double slack,
                   double& far_squared) {
    double far[3];
    for (int a = 0; a < 3; ++a) {
        // Distance to the box's farthest face along this axis.
        far[a] = std::fabs(sphere.offset[a] - shift[a]) + half[a];
    }
    far_squared = (far[0] * far[0] + far[1] * far[1]) + far[2] * far[2];
    const double reach = (sphere.radius + radius) - slack;
    return reach > 0.0 && far_squared < reach * reach;
}

// For candidate centres in the box [low, high]: below `radius` when the
// exclusion zone of one of the `nearby` spheres for candidates of radius
// `radius` (the points closer than r_j + radius to its centre), shrunk by
// `slack`, holds the whole box, so that no such candidate fits there.
// Otherwise an upper bound, at most `cap`, on the radius of a candidate that
// may fit (with `bound` false, simply `cap`). The offsets are from `origin`;
// any periodic image of a sphere gives a sound answer, the nearest the
// sharpest, and spheres left out only loosen it.
// A covering sphere is moved to the front, where the next, neighbouring box
// looks first.
double largest_fit(std::vector<NearbySphere>& nearby, const double origin[3], const double low[3], const double high[3],
                   double radius, double slack, double cap, bool bound);

// largest_fit for the eight halves of a box at once, sparing seven passes
// over `nearby`: half c spans [low[a][b], high[a][b]] on axis a, where b is
// bit a of c, and has the cap caps[c]. fits[c] gets what largest_fit would
// return for it (the bound found is the least over the spheres, whatever
// their order), or -1 for the halves not in the bit set `open`.
void largest_fits_of_halves(const std::vector<NearbySphere>& nearby, const double origin[3], const double low[3][2],
                            const double high[3][2], double radius, double slack, const double caps[8], unsigned open,
                            bool bound, double fits[8]);

// Whether largest_fits_of_halves may take its AVX2 path where the CPU has it
// (the default). For the tests, which compare it with the path other CPUs take.
void allow_vector_halves(bool allowed);

// Placed spheres bucketed by size and by cell, for the overlap test of a
// candidate and the coverage test of a voxel: a hierarchical grid. Level k
// holds the spheres with radii in (radius_max / 2^(k+1), radius_max / 2^k]
// (the last level also every smaller one) in cells at least twice its largest
// radius wide. A query walks the few cells next to its own on every level, so
// its cost does not grow with radius_max / radius_min: small spheres no
// longer crowd the cells that large ones need.
class SpatialIndex {
public:
    // `expected_spheres` bounds how many spheres the run may place; it sizes
    // the grids. Every sphere inserted has a radius in [radius_min, radius_max].
    SpatialIndex(const packfold::Domain& domain, double radius_min, double radius_max, double expected_spheres);

    // True when a sphere of radius `radius` at `centre` would overlap one of
    // the placed spheres (minimum image when periodic).
    bool overlaps(const packfold::Vector3d& centre, double radius) const;
    // The same test against one placed sphere, `id` as gather gave it: when
    // true, so is overlaps.
    bool overlaps_sphere(std::uint32_t id, const packfold::Vector3d& centre, double radius) const {
        const Entry& entry = entries_[id];
        return touches(centre, radius, entry.centre, entry.radius);
    }
    // Asks for the memory overlaps_sphere reads.
    void prefetch_sphere(std::uint32_t id) const { prefetch_record(&entries_[id]); }

    // Appends the placed spheres that may cover a part of the box
    // [middle - half, middle + half] for candidates of radius `radius` (see
    // largest_fit), and no others: each as its centre's offset from `middle`
    // (minimum image when periodic) and its radius. Stops early, returning
    // true, once one appended sphere covers the whole box (shrunk by `slack`).
    bool gather(const double middle[3], const double half[3], double radius, double slack,
                std::vector<NearbySphere>& nearby) const;
    // The same answer as gather, looking only at the spheres of `around`,
    // which gather gave (as offsets from `around_middle`) for a box holding
    // this one with a slack at least as large, where gathers_among allowed
    // it, with no sphere added since, and then sorted by their z offsets
    // (sort_along_z).
    // Order aside, it appends the same spheres as gather would, with the
    // same offsets, and answers true where gather would. When gather stopped
    // early on `around`, a true answer still holds but a false one may not.
    bool gather_among(const std::vector<NearbySphere>& around, const double around_middle[3], const double middle[3],
                      const double half[3], double radius, double slack, std::vector<NearbySphere>& nearby) const;
    // Sorts spheres gather gave by their z offsets, as gather_among takes them.
    static void sort_along_z(std::vector<NearbySphere>& nearby) {
        std::sort(nearby.begin(), nearby.end(),
                  [](const NearbySphere& a, const NearbySphere& b) { return a.offset[2] < b.offset[2]; });
    }
    // Whether gather_among may stand in for gather on a box of half-widths
    // `half` whose spheres were gathered with `radius`: then no sphere lies
    // within reach of the box in two periodic images, so that both boxes see
    // the same one, and every sphere has an id.
    bool gathers_among(const double half[3], double radius) const;

    void insert(const packfold::Vector3d& centre, double radius);

    // Stores each cell's spheres next to each other, in the order they are
    // walked, so that the walks read memory in sequence rather than one
    // cache line per sphere. The answers stay the same; the ids gather gives
    // change.
    void sort_by_cell();

    // Asks for the memory an overlap test at `centre` starts with (the
    // centre's own cell on every level) ahead of the test.
    void prefetch(const packfold::Vector3d& centre) const;
    // Whether the index has outgrown the caches, so that its tests are worth
    // asking memory for ahead (below, the asking only costs time).
    bool worth_fetching_ahead() const { return entries_.size() >= spheres_worth_fetching_ahead; }
    // Asks for the cell heads an overlap test of a sphere of radius `radius`
    // at `centre` reads around its own cell, on the levels of spheres at
    // least as large (there the test reads no farther); and, once those have
    // come, for the first sphere of each of those cells.
    PACKFOLD_FETCHES_AHEAD void prefetch_heads_around(const packfold::Vector3d& centre, double radius) const {
        for (const Level& level : levels_) {
            if (level.largest_radius < radius) {
                break;  // the finer levels follow
            }
            if (level.heads.empty()) {
                continue;
            }
            std::int64_t home[3];
            level.rough_cell(centre, home);
            // A run of three cells along z spans a cache line or two: ask for both ends.
            const std::size_t first_z = level.axes[2].wrap_near(home[2] - 1);
            const std::size_t last_z = level.axes[2].wrap_near(home[2] + 1);
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                const std::size_t row = level.axes[0].wrap_near(home[0] + dx) * level.column_count();
                for (std::int64_t dy = -1; dy <= 1; ++dy) {
                    const std::size_t column = (row + level.axes[1].wrap_near(home[1] + dy)) * level.axes[2].count();
                    __builtin_prefetch(&level.heads[column + first_z]);
                    __builtin_prefetch(&level.heads[column + last_z]);
                }
            }
        }
    }
    PACKFOLD_FETCHES_AHEAD void prefetch_spheres_around(const packfold::Vector3d& centre, double radius) const {
        for (const Level& level : levels_) {
            if (level.largest_radius < radius) {
                break;
            }
            if (level.heads.empty()) {
                continue;
            }
            std::int64_t home[3];
            level.rough_cell(centre, home);
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                const std::size_t row = level.axes[0].wrap_near(home[0] + dx) * level.column_count();
                for (std::int64_t dy = -1; dy <= 1; ++dy) {
                    const std::size_t column = (row + level.axes[1].wrap_near(home[1] + dy)) * level.axes[2].count();
                    for (std::int64_t dz = -1; dz <= 1; ++dz) {
                        const std::size_t head = level.heads[column + level.axes[2].wrap_near(home[2] + dz)];
                        if (head != no_entry) {
                            prefetch_record(&entries_[head]);
                        }
                    }
                }
            }
        }
    }

private:
    // One axis of a level's grid: cells of equal width, at least twice the
    // level's largest radius, so that a candidate's overlaps lie in the cells
    // next to its own.
    struct GridAxis {
        double length = 0.0;
        std::int64_t cells = 1;
        double cell_width = 0.0;
        double inverse_width = 0.0;
        bool periodic = false;

        std::size_t count() const { return static_cast<std::size_t>(cells); }
        // A cell index at most a cell or two outside the grid, taken into it
        // (periodic or not: only for asking memory).
        std::size_t wrap_near(std::int64_t index) const {
            return static_cast<std::size_t>(std::min(std::max(wrap(index), std::int64_t{0}), cells - 1));
        }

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

        // Lower bound on the distance from the interval [low, high] to the
        // cell `index` of a neighbourhood of `count` cells (before wrapping),
        // less the slack of the cell arithmetic; 0 for a neighbourhood that
        // spans a periodic axis, whose cells are not in the interval's frame.
        double gap(std::int64_t index, std::int64_t count, double low, double high) const {
            if (periodic && count >= cells) {
                return 0.0;
            }
            const double start = static_cast<double>(index) * cell_width;
            const double gap = std::max(start - high, low - (start + cell_width)) - 1e-6 * cell_width;
            return gap > 0.0 ? gap : 0.0;
        }

        // A neighbourhood narrower than the grid lies within (-cells,
        // 2 * cells), so one shift wraps it (and spares an integer division
        // per cell).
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

    // The spheres of one size range, as singly linked lists per cell threaded
    // through `next`. Cell heads are allocated with the level's first sphere.
    struct Level {
        double largest_radius = 0.0;
        double expected_spheres = 0.0;
        GridAxis axes[3];
        std::vector<std::size_t, packfold::detail::HugePageAllocator<std::size_t>> heads;

        std::size_t cell_of(const packfold::Vector3d& centre) const;
        std::size_t column_count() const { return static_cast<std::size_t>(axes[1].cells); }
        // The cell of `centre`, or one next to it where rounding differs
        // from cell_of's: good enough to ask memory for.
        void rough_cell(const packfold::Vector3d& centre, std::int64_t cell[3]) const {
            cell[0] = static_cast<std::int64_t>(centre.x * axes[0].inverse_width);
            cell[1] = static_cast<std::int64_t>(centre.y * axes[1].inverse_width);
            cell[2] = static_cast<std::int64_t>(centre.z * axes[2].inverse_width);
        }
        // The cells an overlap test of a sphere of radius `radius` at `coordinates` may visit.
        void neighbourhood(const double coordinates[3], double radius, std::int64_t first[3],
                           std::int64_t count[3]) const {
            for (int a = 0; a < 3; ++a) {
                // The slack covers rounding in the cell arithmetic; visiting a
                // cell too many only costs time.
                const double reach = (radius + largest_radius) + 1e-6 * axes[a].cell_width;
                axes[a].neighbourhood(coordinates[a], reach, first[a], count[a]);
            }
        }
        template <typename Visit>
        bool any_other_cell(std::size_t home, const std::int64_t first[3], const std::int64_t count[3],
                            const double low[3], const double high[3], double reach, Visit visit) const;
    };

    // Each entry carries its sphere's centre and radius, so that walking a
    // cell touches one entry per sphere and nothing else.
    struct Entry {
        packfold::Vector3d centre;
        double radius;
        std::size_t next;  // next sphere of the same cell and level, or no_entry
    };

    static constexpr std::size_t no_entry = static_cast<std::size_t>(-1);
    // About 2.5 MiB of entries.
    static constexpr std::size_t spheres_worth_fetching_ahead = std::size_t{1} << 16;

    // Walks read the entries at random all over the box: on huge pages, a
    // large index costs far fewer TLB misses.
    using Entries = std::vector<Entry, packfold::detail::HugePageAllocator<Entry>>;

    // Appends sphere `s`, as its offset from `middle`, when it may cover a
    // part of the box (see gather), and says how much of the box it covers.
    enum class Reach { none, part, whole };
    Reach take(std::size_t s, const double middle[3], const double half[3], double radius, double slack,
               std::vector<NearbySphere>& nearby) const;
    std::size_t level_of(double radius) const;
    void allocate(Level& level) const;
    bool cell_overlaps(const Level& level, std::size_t cell, const packfold::Vector3d& centre, double radius) const;
    // Defined here, as the voxel phase's tests of single spheres call it
    // from other files.
    bool touches(const packfold::Vector3d& a, double radius_a, const packfold::Vector3d& b, double radius_b) const {
        const double contact = radius_a + radius_b;
        return packfold::squared_pair_distance(a, b, domain_) < contact * contact;
    }

    packfold::Domain domain_;
    double longest_length_;  // the longest box edge
    double among_margin_;    // gather_among's margin: 2^-40 of the longest edge, worked out once
    std::vector<Level> levels_;
    Entries entries_;
    Entries spare_entries_;  // what sort_by_cell sorts into, kept between sorts
};

}  // namespace rsapack
