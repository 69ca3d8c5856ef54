#include "spatial_index.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define PACKFOLD_HALVES_AVX2 1
#endif

namespace rsapack {

using packfold::Domain;
using packfold::minimum_image;  // both centres lie in [0, length), so its one shift is enough
using packfold::sphere_volume_factor;
using packfold::Vector3d;

namespace {

// Upper bound on a level's cell count: 16 MiB of cell heads. Beyond it cells
// grow wider than twice the level's largest radius, which stays correct but
// costs more per attempt.
constexpr double max_cell_count = 2097152.0;

// Radii below radius_max / 2^(max_levels - 1) share the last level, whose
// cells then hold more of them.
constexpr std::size_t max_levels = 24;

// Two halves' figures side by side, and the lanes of a comparison of them
// (all ones where true).
typedef double HalfPair __attribute__((vector_size(16)));
typedef long long HalfMask __attribute__((vector_size(16)));

// Correctly rounded either way, so the same bits as std::sqrt per lane.
HalfPair square_roots(HalfPair squares) {
#if defined(__SSE2__)
    return reinterpret_cast<HalfPair>(_mm_sqrt_pd(reinterpret_cast<__m128d>(squares)));
#else
    return HalfPair{std::sqrt(squares[0]), std::sqrt(squares[1])};
#endif
}

}  // namespace

SpatialIndex::SpatialIndex(const Domain& domain, double radius_min, double radius_max, double expected_spheres)
    : domain_(domain), longest_length_(std::max(std::max(domain.length_x, domain.length_y), domain.length_z)),
      among_margin_(std::ldexp(longest_length_, -40)) {
    std::size_t count = 1;
    while (count < max_levels && std::ldexp(radius_max, -static_cast<int>(count)) >= radius_min) {
        ++count;
    }
    levels_.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        Level& level = levels_[k];
        level.largest_radius = std::ldexp(radius_max, -static_cast<int>(k));
        // No more spheres than the box holds by volume at the level's
        // smallest radius.
        const double smallest = k + 1 < count ? level.largest_radius * 0.5 : radius_min;
        level.expected_spheres = std::min(
            expected_spheres, packfold::volume(domain) / (sphere_volume_factor * ((smallest * smallest) * smallest)));
    }
}

bool SpatialIndex::overlaps(const Vector3d& centre, double radius) const {
    // Most candidates late in a run are rejected, and the candidate's own
    // cell on some level is the likeliest to hold the overlap: look in the
    // own cells of all levels before the cells around them.
    for (const Level& level : levels_) {
        if (!level.heads.empty() && cell_overlaps(level, level.cell_of(centre), centre, radius)) {
            return true;
        }
    }
    const double coordinates[3] = {centre.x, centre.y, centre.z};
    for (const Level& level : levels_) {
        if (level.heads.empty()) {
            continue;  // no sphere of this size yet
        }
        std::int64_t first[3];
        std::int64_t count[3];
        level.neighbourhood(coordinates, radius, first, count);
        if (level.any_other_cell(level.cell_of(centre), first, count, coordinates, coordinates,
                                 radius + level.largest_radius,
                                 [&](std::size_t cell) { return cell_overlaps(level, cell, centre, radius); })) {
            return true;
        }
    }
    return false;
}

bool SpatialIndex::gather(const double middle[3], const double half[3], double radius, double slack,
                          std::vector<NearbySphere>& nearby) const {
    const Vector3d centre{middle[0], middle[1], middle[2]};
    bool covered = false;
    const auto gather_cell = [&](const Level& level, std::size_t cell) {
        for (std::size_t s = level.heads[cell]; s != no_entry; s = entries_[s].next) {
            if (take(s, middle, half, radius, slack, nearby) == Reach::whole) {
                covered = true;
                return true;
            }
        }
        return false;
    };
    double low[3];
    double high[3];
    for (int a = 0; a < 3; ++a) {
        low[a] = middle[a] - half[a];
        high[a] = middle[a] + half[a];
    }
    // A covering sphere is likeliest in the box's own cell on some level.
    for (const Level& level : levels_) {
        if (!level.heads.empty() && gather_cell(level, level.cell_of(centre))) {
            return true;
        }
    }
    for (const Level& level : levels_) {
        if (level.heads.empty()) {
            continue;
        }
        std::int64_t first[3];
        std::int64_t count[3];
        for (int a = 0; a < 3; ++a) {
            // A sphere that covers a part of the box lies within r_j + radius
            // of that part's middle.
            const double reach = ((radius + half[a]) + level.largest_radius) + 1e-6 * level.axes[a].cell_width;
            level.axes[a].neighbourhood(middle[a], reach, first[a], count[a]);
        }
        if (level.any_other_cell(level.cell_of(centre), first, count, low, high,
                                 (radius + level.largest_radius) + slack,
                                 [&](std::size_t cell) { return gather_cell(level, cell); })) {
            return true;
        }
    }
    return covered;
}

bool SpatialIndex::gather_among(const std::vector<NearbySphere>& around, const double around_middle[3],
                                const double middle[3], const double half[3], double radius, double slack,
                                std::vector<NearbySphere>& nearby) const {
    // Most of a group's spheres lie beyond the reach of any one of its
    // boxes. Their offsets from the group's middle, shifted to this box's,
    // differ from what take works out from the index by a few units in the
    // last place of the box edge at most (neither frame wraps a sphere within
    // reach, see gathers_among): a sphere farther than take's reach by a
    // margin thousands of times that is one take would leave out, and is
    // left out here without reading the index.
    double shift[3];
    for (int a = 0; a < 3; ++a) {
        shift[a] = middle[a] - around_middle[a];
    }
    const double margin = among_margin_;
    // `around` is sorted along z: only the spheres whose z offset lies
    // within the largest reach of the box's z range may be near it. The
    // window is a little wider than that reach, so that its rounding leaves
    // out none the test below would keep.
    const double window =
        (half[2] + (((levels_.front().largest_radius + radius) + slack) + margin)) * (1.0 + 0x1.0p-20);
    // The first sphere at or above the window's start, as std::lower_bound
    // finds it, by halving without branches: the halving's branches, each a
    // coin toss, cost more than the comparisons.
    const double first_z = shift[2] - window;
    const NearbySphere* first = around.data();
    std::size_t count = around.size();
    while (count > 1) {
        const std::size_t half_count = count / 2;
        first = first[half_count].offset[2] < first_z ? first + half_count : first;
        count -= half_count;
    }
    first += count == 1 && first->offset[2] < first_z ? 1 : 0;
    const NearbySphere* const end = around.data() + around.size();
    const double last_z = shift[2] + window;
    for (const NearbySphere* it = first; it != end && !(it->offset[2] > last_z); ++it) {
        const NearbySphere& sphere = *it;
        const double gap_x = std::max(std::fabs(sphere.offset[0] - shift[0]) - half[0], 0.0);
        const double gap_y = std::max(std::fabs(sphere.offset[1] - shift[1]) - half[1], 0.0);
        const double gap_z = std::max(std::fabs(sphere.offset[2] - shift[2]) - half[2], 0.0);
        const double reach = ((sphere.radius + radius) + slack) + margin;
        if (!((gap_x * gap_x + gap_y * gap_y) + gap_z * gap_z < reach * reach)) {
            continue;
        }
        if (take(sphere.id, middle, half, radius, slack, nearby) == Reach::whole) {
            return true;
        }
    }
    return false;
}

// A sphere that may cover a part of the box lies within r_j + radius (plus
// the slack) of it; a second image lies a box edge farther. With a quarter
// of the edge to spare, rounding cannot bring both within reach.
bool SpatialIndex::gathers_among(const double half[3], double radius) const {
    if (entries_.size() >= no_sphere) {
        return false;
    }
    if (!domain_.periodic) {
        return true;
    }
    const double reach = radius + (levels_.front().largest_radius);
    const double lengths[3] = {domain_.length_x, domain_.length_y, domain_.length_z};
    for (int a = 0; a < 3; ++a) {
        if (!(2.0 * (half[a] + reach) < 0.75 * lengths[a])) {
            return false;
        }
    }
    return true;
}

// Inlined into both its callers: called once for every sphere a gathering
// looks at, its calls cost as much as its arithmetic.
__attribute__((always_inline)) inline SpatialIndex::Reach SpatialIndex::take(std::size_t s, const double middle[3],
                                                                             const double half[3], double radius,
                                                                             double slack,
                                                                             std::vector<NearbySphere>& nearby) const {
    // Worked on in locals and stored once: filled in place and read back as
    // a whole, the offsets would stall on store forwarding.
    const Vector3d& c = entries_[s].centre;
    double offset[3] = {c.x - middle[0], c.y - middle[1], c.z - middle[2]};
    if (domain_.periodic) {
        offset[0] = minimum_image(offset[0], domain_.length_x);
        offset[1] = minimum_image(offset[1], domain_.length_y);
        offset[2] = minimum_image(offset[2], domain_.length_z);
    }
    const double sphere_radius = entries_[s].radius;
    // Spheres that cannot reach the box would lengthen every test of the
    // box's parts; the bounds they give on larger radii are loose.
    const double near_x = std::max(std::fabs(offset[0]) - half[0], 0.0);
    const double near_y = std::max(std::fabs(offset[1]) - half[1], 0.0);
    const double near_z = std::max(std::fabs(offset[2]) - half[2], 0.0);
    const double reach = (sphere_radius + radius) + slack;
    if (!((near_x * near_x + near_y * near_y) + near_z * near_z < reach * reach)) {
        return Reach::none;
    }
    // Filled in place: built aside and copied in, it would be read back in
    // wider pieces than it was written in, and stall on store forwarding.
    NearbySphere& sphere = nearby.emplace_back();
    sphere.offset[0] = offset[0];
    sphere.offset[1] = offset[1];
    sphere.offset[2] = offset[2];
    sphere.radius = sphere_radius;
    sphere.id = s < no_sphere ? static_cast<std::uint32_t>(s) : no_sphere;
    const double origin[3] = {0.0, 0.0, 0.0};
    double far_squared = 0.0;
    return covers(sphere, origin, half, radius, slack, far_squared) ? Reach::whole : Reach::part;
}

void SpatialIndex::insert(const Vector3d& centre, double radius) {
    Level& level = levels_[level_of(radius)];
    if (level.heads.empty()) {
        allocate(level);
    }
    const std::size_t cell = level.cell_of(centre);
    entries_.push_back(Entry{centre, radius, level.heads[cell]});
    level.heads[cell] = entries_.size() - 1;
}

void SpatialIndex::sort_by_cell() {
    // Sorted into the spare array, with the room the entries had: a run
    // sorts every round, and fresh memory each time (the sort's, then the
    // next insertion's) would be zeroed by the kernel page by page.
    Entries& sorted = spare_entries_;
    sorted.clear();
    sorted.reserve(entries_.capacity());
    for (Level& level : levels_) {
        for (std::size_t& head : level.heads) {
            const std::size_t first = sorted.size();
            for (std::size_t s = head; s != no_entry; s = entries_[s].next) {
                sorted.push_back(entries_[s]);
                sorted.back().next = sorted.size();
            }
            if (sorted.size() > first) {
                sorted.back().next = no_entry;
                head = first;
            }
        }
    }
    entries_.swap(sorted);
}

void SpatialIndex::prefetch(const Vector3d& centre) const {
    for (const Level& level : levels_) {
        if (!level.heads.empty()) {
            __builtin_prefetch(&level.heads[level.cell_of(centre)]);
        }
    }
}

// The finest level whose largest radius is at least `radius`.
std::size_t SpatialIndex::level_of(double radius) const {
    std::size_t k = 0;
    while (k + 1 < levels_.size() && radius <= levels_[k + 1].largest_radius) {
        ++k;
    }
    return k;
}

// Cells at least twice the level's largest radius wide, as many as the
// level's spheres may fill, up to max_cell_count.
void SpatialIndex::allocate(Level& level) const {
    const double lengths[3] = {domain_.length_x, domain_.length_y, domain_.length_z};
    const double cap = std::min(max_cell_count, std::max(64.0, 2.0 * level.expected_spheres));
    double counts[3];
    for (int a = 0; a < 3; ++a) {
        counts[a] = std::max(1.0, std::min(std::floor(lengths[a] / (2.0 * level.largest_radius)), cap));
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
        level.axes[a].length = lengths[a];
        level.axes[a].cells = static_cast<std::int64_t>(counts[a]);
        level.axes[a].cell_width = lengths[a] / counts[a];
        level.axes[a].inverse_width = counts[a] / lengths[a];
        level.axes[a].periodic = domain_.periodic;
    }
    level.heads.assign(static_cast<std::size_t>(level.axes[0].cells * level.axes[1].cells * level.axes[2].cells),
                       no_entry);
}

std::size_t SpatialIndex::Level::cell_of(const Vector3d& centre) const {
    const std::int64_t cx = axes[0].cell_of(centre.x);
    const std::int64_t cy = axes[1].cell_of(centre.y);
    const std::int64_t cz = axes[2].cell_of(centre.z);
    return static_cast<std::size_t>((cx * axes[1].cells + cy) * axes[2].cells + cz);
}

// Calls `visit` on every cell of the neighbourhood [first, first + count)
// (per axis, modulo the axis's cells) but `home` and those farther than
// `reach` from the box [low, high], and stops at the first call that returns
// true; returns whether one did. The cells in the neighbourhood's corners
// lie mostly beyond the reach of a sphere: skipped, they spare a walk.
template <typename Visit>
bool SpatialIndex::Level::any_other_cell(std::size_t home, const std::int64_t first[3], const std::int64_t count[3],
                                         const double low[3], const double high[3], double reach, Visit visit) const {
    const double reach_squared = reach * reach;
    for (std::int64_t i = 0; i < count[0]; ++i) {
        const double gap_x = axes[0].gap(first[0] + i, count[0], low[0], high[0]);
        const double x_squared = gap_x * gap_x;
        if (!(x_squared < reach_squared)) {
            continue;
        }
        const std::int64_t row = axes[0].wrap(first[0] + i) * axes[1].cells;
        for (std::int64_t j = 0; j < count[1]; ++j) {
            const double gap_y = axes[1].gap(first[1] + j, count[1], low[1], high[1]);
            const double xy_squared = x_squared + gap_y * gap_y;
            if (!(xy_squared < reach_squared)) {
                continue;
            }
            const std::int64_t column = (row + axes[1].wrap(first[1] + j)) * axes[2].cells;
            for (std::int64_t k = 0; k < count[2]; ++k) {
                const double gap_z = axes[2].gap(first[2] + k, count[2], low[2], high[2]);
                if (!(xy_squared + gap_z * gap_z < reach_squared)) {
                    continue;
                }
                const auto cell = static_cast<std::size_t>(column + axes[2].wrap(first[2] + k));
                if (cell != home && visit(cell)) {
                    return true;
                }
            }
        }
    }
    return false;
}

bool SpatialIndex::cell_overlaps(const Level& level, std::size_t cell, const Vector3d& centre, double radius) const {
    for (std::size_t s = level.heads[cell]; s != no_entry; s = entries_[s].next) {
        if (touches(centre, radius, entries_[s].centre, entries_[s].radius)) {
            return true;
        }
    }
    return false;
}

double largest_fit(std::vector<NearbySphere>& nearby, const double origin[3], const double low[3], const double high[3],
                   double radius, double slack, double cap, bool bound) {
    double shift[3];
    double half[3];
    for (int a = 0; a < 3; ++a) {
        shift[a] = (low[a] + high[a]) * 0.5 - origin[a];
        half[a] = (high[a] - low[a]) * 0.5;
    }
    double fit = cap;
    for (NearbySphere& sphere : nearby) {
        double far_squared = 0.0;
        if (covers(sphere, shift, half, radius, slack, far_squared)) {
            std::swap(sphere, nearby.front());
            return -1.0;
        }
        // No candidate anywhere in the box is farther from this centre. The
        // square root is taken only where the sphere may lower the bound:
        // beyond (1 + 2^-40) times the squared limit it cannot, whatever the
        // rounding.
        const double limit = fit + sphere.radius;
        if (bound && !(far_squared > (limit * limit) * (1.0 + 0x1.0p-40))) {
            fit = std::min(fit, (std::sqrt(far_squared) + slack) - sphere.radius);
        }
    }
    return fit;
}

namespace {

// The halves' centres, relative to `origin`, and their half widths, per axis
// and half.
void centres_and_halves(const double origin[3], const double low[3][2], const double high[3][2], double shift[3][2],
                        double half[3][2]) {
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 2; ++b) {
            shift[a][b] = (low[a][b] + high[a][b]) * 0.5 - origin[a];
            half[a][b] = (high[a][b] - low[a][b]) * 0.5;
        }
    }
}

std::atomic<bool> vector_halves_allowed{true};

}  // namespace

void allow_vector_halves(bool allowed) { vector_halves_allowed.store(allowed, std::memory_order_relaxed); }

#if defined(PACKFOLD_HALVES_AVX2)

namespace {

// largest_fits_of_halves four halves at a time, for CPUs that have AVX2 (the
// package itself is built for any x86-64): the halves 4z + 2y + x of one z
// in the lanes x + 2y. Each lane takes the same operations in the same
// order as the pairs below (no fused multiply-add), so the bits are the same.
__attribute__((target("avx2"))) void largest_fits_of_halves_avx2(const std::vector<NearbySphere>& nearby,
                                                                 const double origin[3], const double low[3][2],
                                                                 const double high[3][2], double radius, double slack,
                                                                 const double caps[8], unsigned open, bool bound,
                                                                 double fits[8]) {
    double shift[3][2];
    double half[3][2];
    centres_and_halves(origin, low, high, shift, half);
    // The x and y axes in one vector: lanes x0, x1, y0, y1.
    const __m256d shift_xy = _mm256_setr_pd(shift[0][0], shift[0][1], shift[1][0], shift[1][1]);
    const __m256d half_xy = _mm256_setr_pd(half[0][0], half[0][1], half[1][0], half[1][1]);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d slack4 = _mm256_set1_pd(slack);
    __m256d bounds0 = _mm256_loadu_pd(caps);
    __m256d bounds1 = _mm256_loadu_pd(caps + 4);
    const auto lane_closed = [open](unsigned c) { return (open >> c & 1U) != 0 ? 0LL : -1LL; };
    __m256d covered0 =
        _mm256_castsi256_pd(_mm256_setr_epi64x(lane_closed(0), lane_closed(1), lane_closed(2), lane_closed(3)));
    __m256d covered1 =
        _mm256_castsi256_pd(_mm256_setr_epi64x(lane_closed(4), lane_closed(5), lane_closed(6), lane_closed(7)));
    for (const NearbySphere& sphere : nearby) {
        const __m256d offset_xy =
            _mm256_setr_pd(sphere.offset[0], sphere.offset[0], sphere.offset[1], sphere.offset[1]);
        const __m256d far_xy = _mm256_add_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(offset_xy, shift_xy)), half_xy);
        const __m256d squares_xy = _mm256_mul_pd(far_xy, far_xy);
        const double far_z0 = std::fabs(sphere.offset[2] - shift[2][0]) + half[2][0];
        const double far_z1 = std::fabs(sphere.offset[2] - shift[2][1]) + half[2][1];
        // Lanes x + 2y: the x squares x0, x1, x0, x1 plus the y squares y0, y0, y1, y1.
        const __m256d x_squares = _mm256_permute4x64_pd(squares_xy, 0x44);
        const __m256d y_squares = _mm256_permute4x64_pd(squares_xy, 0xFA);
        const __m256d xy_squares = _mm256_add_pd(x_squares, y_squares);
        const __m256d far_squared0 = _mm256_add_pd(xy_squares, _mm256_set1_pd(far_z0 * far_z0));
        const __m256d far_squared1 = _mm256_add_pd(xy_squares, _mm256_set1_pd(far_z1 * far_z1));
        const double reach = (sphere.radius + radius) - slack;
        const __m256d reach_squared = _mm256_set1_pd(reach > 0.0 ? reach * reach : 0.0);
        covered0 = _mm256_or_pd(covered0, _mm256_cmp_pd(far_squared0, reach_squared, _CMP_LT_OQ));
        covered1 = _mm256_or_pd(covered1, _mm256_cmp_pd(far_squared1, reach_squared, _CMP_LT_OQ));
        if (_mm256_movemask_pd(_mm256_and_pd(covered0, covered1)) == 0xF) {
            break;  // every half covered
        }
        if (bound) {
            const __m256d sphere_radius = _mm256_set1_pd(sphere.radius);
            // min_pd(a, b) is a < b ? a : b, as the pairs take it.
            bounds0 = _mm256_min_pd(_mm256_sub_pd(_mm256_add_pd(_mm256_sqrt_pd(far_squared0), slack4), sphere_radius),
                                    bounds0);
            bounds1 = _mm256_min_pd(_mm256_sub_pd(_mm256_add_pd(_mm256_sqrt_pd(far_squared1), slack4), sphere_radius),
                                    bounds1);
        }
    }
    const __m256d none = _mm256_set1_pd(-1.0);
    _mm256_storeu_pd(fits, _mm256_blendv_pd(bounds0, none, covered0));
    _mm256_storeu_pd(fits + 4, _mm256_blendv_pd(bounds1, none, covered1));
}

// Asked once, on the first call: a static initialiser may run before the
// CPU's features are known.
bool halves_avx2() {
    static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return supported;
}

}  // namespace

#endif

void largest_fits_of_halves(const std::vector<NearbySphere>& nearby, const double origin[3], const double low[3][2],
                            const double high[3][2], double radius, double slack, const double caps[8], unsigned open,
                            bool bound, double fits[8]) {
#if defined(PACKFOLD_HALVES_AVX2)
    if (halves_avx2() && vector_halves_allowed.load(std::memory_order_relaxed)) {
        largest_fits_of_halves_avx2(nearby, origin, low, high, radius, slack, caps, open, bound, fits);
        return;
    }
#endif
    double shift[3][2];
    double half[3][2];
    centres_and_halves(origin, low, high, shift, half);
    // Every half is worked on at every sphere, two at a time (the halves
    // 2p and 2p + 1, which differ on the x axis) and without a branch per
    // half: which halves a sphere covers or lowers is a coin toss to the
    // branch predictor. The bound is the same least over the spheres as
    // taking them one by one would give.
    HalfPair bounds[4];
    HalfMask covered[4];
    for (unsigned p = 0; p < 4; ++p) {
        bounds[p] = HalfPair{caps[2 * p], caps[2 * p + 1]};
        covered[p] = HalfMask{(open >> (2 * p) & 1U) != 0 ? 0 : -1, (open >> (2 * p + 1) & 1U) != 0 ? 0 : -1};
    }
    for (const NearbySphere& sphere : nearby) {
        // The squares of the distances to the halves' farthest faces, per
        // axis and half, summed for each half as covers sums them.
        double squares[3][2];
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 2; ++b) {
                const double far = std::fabs(sphere.offset[a] - shift[a][b]) + half[a][b];
                squares[a][b] = far * far;
            }
        }
        const HalfPair x_squares{squares[0][0], squares[0][1]};
        const double reach = (sphere.radius + radius) - slack;
        const double reach_squared = reach > 0.0 ? reach * reach : 0.0;
        HalfPair far_squared[4];
        HalfMask all = HalfMask{-1, -1};
        for (unsigned p = 0; p < 4; ++p) {
            far_squared[p] = (x_squares + squares[1][p & 1U]) + squares[2][p >> 1];
            covered[p] |= far_squared[p] < reach_squared;
            all &= covered[p];
        }
        if (all[0] != 0 && all[1] != 0) {
            break;  // every half covered
        }
        if (bound) {
            for (unsigned p = 0; p < 4; ++p) {
                const HalfPair fit = (square_roots(far_squared[p]) + slack) - sphere.radius;
                bounds[p] = fit < bounds[p] ? fit : bounds[p];
            }
        }
    }
    for (unsigned p = 0; p < 4; ++p) {
        for (unsigned lane = 0; lane < 2; ++lane) {
            fits[2 * p + lane] = covered[p][lane] != 0 ? -1.0 : bounds[p][lane];
        }
    }
}

}  // namespace rsapack
