#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// Asks for every cache line `object` spans: records of 40 or 56 bytes laid
// end to end straddle two lines at most of their places, and a prefetch of
// the first line alone leaves the second to be waited for.
template <typename Record>
inline void prefetch_record(const Record* object) {
    __builtin_prefetch(object);
    __builtin_prefetch(reinterpret_cast<const char*>(object) + (sizeof(Record) - 1));
}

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

private:
    // One axis of a level's grid: cells of equal width, at least twice the
    // level's largest radius, so that a candidate's overlaps lie in the cells
    // next to its own.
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
        std::vector<std::size_t> heads;

        std::size_t cell_of(const packfold::Vector3d& centre) const;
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
    std::vector<Level> levels_;
    std::vector<Entry> entries_;
};

}  // namespace rsapack
