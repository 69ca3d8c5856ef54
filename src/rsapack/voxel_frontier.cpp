#include "voxel_frontier.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "random_draws.hpp"

namespace rsapack {

using packfold::Domain;
using packfold::Vector3d;

namespace {

// With unequal radii a voxel is halved once it was expected to take this many
// of the draws since it took its level. Below one: the bound is met sooner,
// and where draws do land, fewer of them find the voxel still coarse
// (measured on uniform spreads, where voxels that hold only radii near the
// smallest take few draws).
constexpr double draws_to_halve = 0.25;

// A half's radius bound is kept as one of the steps radius_min + spread * x,
// x = 2^e (1 + m / 16) for e in [-lowest_step_octave, 0] and m in [0, 16):
// the step at or above the true bound lies at most 1/16 farther from
// radius_min, so a half's share is at most that much too large (down to
// 2^-15 of the spread).
constexpr int lowest_step_octave = 15;
constexpr int step_mantissa_bits = 4;

// At most this many gatherings sharpen a voxel's bound (see sharpen).
constexpr int max_sharpenings = 8;

// Voxels are never halved below 2^-smallest_voxel_exponent of the longest
// edge: smaller, a voxel would hold too few doubles to draw from uniformly,
// and the coverage test's rounding slack (2^-43 of that edge) would be a
// sizeable part of it.
constexpr int smallest_voxel_exponent = 40;

// At most this many base voxels: as many as the index may have cells.
constexpr double max_base_voxels = 2097152.0;

// Base voxels gather the spheres near them in groups of 2^group_shift along
// the z axis, where they lie next to each other both in the grid and in the
// frontier (see gather_group): most of what one finds, its neighbours would
// find too. Longer groups gather more that each voxel then sorts out.
constexpr int group_shift = 3;

// The open share as the clock reports it: a probability bound, so at most 1
// (voxels reaching past a closed box's centre range weigh more), and never
// below 0 from the rounding of a running sum.
double reported_share(double open) {
    if (open < 0.0) {
        return 0.0;
    }
    return open < 1.0 ? open : 1.0;
}

}  // namespace

VoxelFrontier::VoxelFrontier(const Domain& domain, const RadiusDistribution& radii)
    : domain_(domain), radii_(radii), radius_min_(radii.smallest()), radius_max_(radii.largest()),
      unequal_(!radii.single()) {
    // Base voxels about one diameter of radius_min wide.
    double counts[3];
    for (int a = 0; a < 3; ++a) {
        // Equal spheres exactly as wide as a closed box's edge: every centre
        // has the same coordinate on that axis.
        pinned_[a] = !domain_.periodic && !(centre_range(a, radius_min_) > 0.0);
        counts[a] = std::max(1.0, std::floor(axis_length(a) / (2.0 * radius_min_)));
    }
    while ((counts[0] * counts[1]) * counts[2] > max_base_voxels) {
        double& widest = *std::max_element(counts, counts + 3);
        widest = std::max(1.0, std::floor(widest * 0.5));
    }
    for (int a = 0; a < 3; ++a) {
        half_count_ *= pinned_[a] ? 1U : 2U;  // a pinned axis is not halved
    }
    double longest = 0.0;
    for (int a = 0; a < 3; ++a) {
        base_count_[a] = static_cast<std::int64_t>(counts[a]);
        base_side_[a] = axis_length(a) / counts[a];
        longest = std::max(longest, axis_length(a));
    }
    // Covers the rounding of voxel bounds, minimum images and squared
    // distances, all a few units in the last place of the box edge.
    slack_ = std::ldexp(longest, -43);
    // Looked up, as every draw and test needs them.
    for (std::size_t level = 0; level < sides_.size(); ++level) {
        for (int a = 0; a < 3; ++a) {
            sides_[level][a] = pinned_[a] ? base_side_[a] : std::ldexp(base_side_[a], -static_cast<int>(level));
        }
    }
    // A half's volume at each level, as share_of needs it.
    for (std::size_t level = 0; level < half_volumes_.size(); ++level) {
        double volume = 1.0 / static_cast<double>(half_count_);
        for (int a = 0; a < 3; ++a) {
            if (!pinned_[a]) {
                volume *= sides_[level][a];
            }
        }
        half_volumes_[level] = volume;
    }
    real_halves_ = 0;
    for (unsigned c = 0; c < 8; ++c) {
        bool real = true;
        for (int a = 0; a < 3; ++a) {
            real = real && !(pinned_[a] && (c >> a & 1U) != 0);
        }
        real_halves_ |= real ? 1U << c : 0U;
    }
    if (unequal_) {
        set_up_bound_steps();
        for (std::size_t q = 0; q < bound_steps; ++q) {
            half_top_[q] = radii_.largest_up_to(half_bound_[q]);
            double weight = radii_.probability_up_to(half_bound_[q]);
            for (int a = 0; a < 3; ++a) {
                if (!pinned_[a]) {
                    // A radius with no room between the walls: as a whole
                    // voxel's share comes out for it, past any probability.
                    const double range = centre_range(a, half_top_[q]);
                    weight = range > 0.0 ? weight / range : std::numeric_limits<double>::infinity();
                }
            }
            half_weight_[q] = weight;
        }
    }
    const double widest_base = *std::max_element(base_side_, base_side_ + 3);
    while (last_level_ < deepest_level &&
           std::ldexp(widest_base, -(last_level_ + 1)) >= std::ldexp(longest, -smallest_voxel_exponent)) {
        ++last_level_;
    }
}

// The steps a half's radius bound is kept as. A mixture of at most
// bound_steps radii: the radii themselves, so that a bound loses nothing
// (only the radii up to it count; a step above would let a radius of tiny
// weight stand for a common larger one). Otherwise radius_min + spread * x
// for the x of lowest_step_octave and step_mantissa_bits.
void VoxelFrontier::set_up_bound_steps() {
    std::size_t count = 0;
    for (double bound = radius_max_; count < bound_steps + 1; ++count) {
        const double radius = radii_.largest_up_to(bound);
        if (count < bound_steps) {
            half_bound_[count] = radius;
        }
        if (!radii_.is_mixture() || radius == radius_min_) {
            break;
        }
        bound = std::nextafter(radius, 0.0);
    }
    exact_steps_ = radii_.is_mixture() && count < bound_steps;
    if (exact_steps_) {
        exact_count_ = count + 1;
        // Ascending, the rest radius_max.
        std::reverse(half_bound_.begin(), half_bound_.begin() + static_cast<std::ptrdiff_t>(count + 1));
        std::fill(half_bound_.begin() + static_cast<std::ptrdiff_t>(count + 1), half_bound_.end(), radius_max_);
        return;
    }
    const double spread = radius_max_ - radius_min_;
    constexpr unsigned per_octave = 1U << step_mantissa_bits;
    for (std::size_t q = 0; q < bound_steps; ++q) {
        const int exponent = static_cast<int>(q / per_octave) - lowest_step_octave;
        const double x = std::ldexp(1.0 + static_cast<double>(q % per_octave) / per_octave, exponent);
        half_bound_[q] = x < 1.0 ? radius_min_ + spread * x : radius_max_;
    }
}

void VoxelFrontier::set_up(const SpatialIndex& index, TickClock& clock) {
    // Until a base voxel is tested, it counts as open to every radius.
    const double base_share = share_of(Voxel{{0, 0, 0}, radius_max_, {}});
    double open = base_share * static_cast<double>((base_count_[0] * base_count_[1]) * base_count_[2]);
    constexpr std::int64_t run_length = std::int64_t{1} << group_shift;
    for (std::int64_t i = 0; i < base_count_[0]; ++i) {
        for (std::int64_t j = 0; j < base_count_[1]; ++j) {
            for (std::int64_t k0 = 0; k0 < base_count_[2]; k0 += run_length) {
                Voxel run[run_length];
                const std::int64_t count = std::min(run_length, base_count_[2] - k0);
                for (std::int64_t t = 0; t < count; ++t) {
                    run[t] = Voxel{{i, j, k0 + t}, 0.0, {}};
                }
                grouped_ = gather_group(index, run, run + count);
                for (std::int64_t t = 0; t < count; ++t) {
                    Voxel voxel = run[t];
                    open -= base_share;
                    const std::size_t first = voxels_.size();
                    if (look_around(index, voxel)) {
                        settle(index, voxel, voxels_);
                    }
                    for (std::size_t v = first; v < voxels_.size(); ++v) {
                        open += share_of(voxels_[v]);
                    }
                    report(clock, open);
                    clock.tick();
                }
            }
        }
    }
    grouped_ = false;
    // The first round draws in the base voxels as they are (but for those
    // settle moves to their one live half): halving them all first, even
    // where that drops most of their volume, costs more draws at the finer
    // level than it saves (measured with wide radius spreads).
    weigh();
    report(clock, attempt_share_);
}

// Voxels that survive a round at the last level are dropped: what is left of
// them is thinner than what doubles at the box's scale resolve.
// The parents are let go before the children are weighed: the run's peak
// memory falls at the round with the most voxels, where all of them would
// otherwise be held at once.
void VoxelFrontier::refine(const SpatialIndex& index, TickClock& clock, std::size_t draws) {
    std::vector<Voxel> children;
    ++round_;
    halve(index, clock, static_cast<double>(draws), children);
    voxels_.swap(children);
    std::vector<Voxel>().swap(children);
    // The children's shares are kept once their parents' are let go.
    std::vector<double>().swap(shares_);
    weigh();
    report(clock, attempt_share_);
}

// Fills `children` with the live children of the live voxels. The clock hears
// the open share as it falls: the children's shares in place of their parents'.
// With unequal radii, a voxel whose share of the draws so far at its level is
// below draws_to_halve is tested but not halved: where only radii of tiny weight
// fit, halving voxels that were hardly ever drawn in would multiply them
// eightfold a round while nothing covers them.
void VoxelFrontier::halve(const SpatialIndex& index, TickClock& clock, double draws, std::vector<Voxel>& children) {
    children.clear();
    // Where the voxels are most numerous, a round leaves one and a half to
    // twice as many as it took: room for twice as many from the start spares
    // the copies of a growing array, which at the peak held the old and the
    // new array besides the parents.
    children.reserve(2 * voxels_.size());
    double open = attempt_share_;
    const double draws_per_share = attempt_share_ > 0.0 ? draws / attempt_share_ : 0.0;
    std::size_t end = 0;
    for (std::size_t v = 0; v < voxels_.size(); ++v) {
        if (v == end) {
            end = group_end(v);
            grouped_ = gather_group(index, voxels_.data() + v, voxels_.data() + end);
        }
        Voxel voxel = voxels_[v];
        const double share = unequal_ ? shares_[v] : share_of(voxel);
        open -= share;
        const std::size_t first = children.size();
        const double drawn = static_cast<double>(voxel.drawn) + share * draws_per_share;
        // Unequal radii: the children's own bounds tell whether any is live,
        // so the voxel's bound is not worked out first.
        double low[3];
        double high[3];
        double cap = 0.0;
        if (unequal_ && drawn < draws_to_halve) {
            if (gather_nearby(index, voxel, low, high, cap)) {
                voxel.drawn = static_cast<float>(drawn);
                settle(index, voxel, children);
            }
        } else if (voxel.level < last_level_ &&
                   (unequal_ ? gather_nearby(index, voxel, low, high, cap) : look_around(index, voxel))) {
            Voxel live[8];
            std::uint8_t open_halves = 0;
            // Unequal radii: where the voxel's halves were tested when it
            // settled, testing them again would find the same but for this
            // round's few new spheres, which the children's own tests find.
            const std::size_t count = unequal_ && voxel.halves_tested ? tested_children(voxel, live)
                                                                      : live_children(voxel, live, open_halves);
            for (std::size_t c = 0; c < count; ++c) {
                settle(index, live[c], children);
            }
        }
        for (std::size_t c = first; c < children.size(); ++c) {
            open += share_of(children[c]);
        }
        report(clock, open);
        clock.tick();
    }
    grouped_ = false;
}

// The voxels from `first` on that descend from the same group of base
// voxels: they lie next to each other, as set_up puts the base voxels of a
// group next to each other and each round puts a voxel's children where it
// stood.
std::size_t VoxelFrontier::group_end(std::size_t first) const {
    const Voxel& head = voxels_[first];
    std::size_t end = first + 1;
    for (; end < voxels_.size(); ++end) {
        const Voxel& voxel = voxels_[end];
        bool same = true;
        for (int a = 0; a < 3; ++a) {
            const int shift = a == 2 ? group_shift : 0;
            same = same && ((voxel.index[a] >> voxel.level) >> shift) == ((head.index[a] >> head.level) >> shift);
        }
        if (!same) {
            break;
        }
    }
    return end;
}

// Neighbouring voxels gather nearly the same spheres from the index, and
// late in a run a base voxel holds several live voxels around the same
// pocket: gathered once for the box that holds their centre boxes,
// with twice the slack so that rounding cannot leave out a sphere one of them
// would see, the spheres are then sorted out for each voxel by
// gather_among, which gives what gather would have. False, leaving each
// voxel to gather its own, for a lone voxel or where gather_among may not
// stand in for gather.
bool VoxelFrontier::gather_group(const SpatialIndex& index, const Voxel* first, const Voxel* end) {
    group_nearby_.clear();
    group_covered_ = false;
    if (end - first < 2) {
        return false;
    }
    double low[3] = {0.0, 0.0, 0.0};
    double high[3] = {0.0, 0.0, 0.0};
    bool any = false;
    for (const Voxel* voxel = first; voxel != end; ++voxel) {
        double voxel_low[3];
        double voxel_high[3];
        double cap = 0.0;
        if (!centre_box(*voxel, voxel_low, voxel_high, cap)) {
            continue;
        }
        for (int a = 0; a < 3; ++a) {
            low[a] = any ? std::min(low[a], voxel_low[a]) : voxel_low[a];
            high[a] = any ? std::max(high[a], voxel_high[a]) : voxel_high[a];
        }
        any = true;
    }
    if (!any) {
        return false;
    }
    double half[3];
    for (int a = 0; a < 3; ++a) {
        group_middle_[a] = (low[a] + high[a]) * 0.5;
        half[a] = (high[a] - low[a]) * 0.5;
    }
    if (!index.gathers_among(half, radius_min_)) {
        return false;
    }
    group_covered_ = index.gather(group_middle_, half, radius_min_, 2.0 * slack_, group_nearby_);
    // A group spans eight base voxels along z, each voxel a short stretch of
    // it: sorted along z, a voxel looks at the spheres near its stretch only.
    SpatialIndex::sort_along_z(group_nearby_);
    return true;
}

std::size_t VoxelFrontier::draw_voxel(Generator& generator) const {
    const auto count = static_cast<double>(voxels_.size());
    return static_cast<std::size_t>(std::min(std::floor(unit_draw(generator) * count), count - 1.0));
}

VoxelFrontier::HalfPicks VoxelFrontier::half_picks(std::size_t voxel) const {
    HalfPicks picks;
    const Voxel& drawn = voxels_[voxel];
    if (!drawn_by_halves(drawn)) {
        return picks;
    }
    // The running sums of open_weight, the last of them its total; a draw
    // reads those of open halves only.
    picks.open = drawn.open_halves & real_halves_;
    double running = 0.0;
    for (unsigned open = picks.open; open != 0; open &= open - 1) {
        const auto half = static_cast<unsigned>(__builtin_ctz(open));
        running += half_weight_[drawn.half_steps[half]];
        picks.running[half] = running;
    }
    picks.total = running;
    return picks;
}

VoxelCandidate VoxelFrontier::draw(std::size_t voxel, const HalfPicks& picks, Generator& generator) const {
    // Draw order is part of reproducibility: the half (unequal radii), x,
    // y, z (unpinned), then radius.
    const Voxel& drawn = voxels_[voxel];
    std::int64_t cell[3] = {drawn.index[0], drawn.index[1], drawn.index[2]};
    int level = drawn.level;
    double fit = drawn.fit;
    double top = 0.0;
    if (drawn_by_halves(drawn)) {
        // Unequal radii: a half is picked by its share (see share_of), and
        // the radius drawn up to its own bound.
        const double target = unit_draw(generator) * picks.total;
        unsigned half = 0;
        for (unsigned h = 0; h < 8; ++h) {
            if ((picks.open >> h & 1U) != 0) {
                half = h;  // the last open half takes what rounding leaves
                if (target < picks.running[h]) {
                    break;
                }
            }
        }
        for (int a = 0; a < 3; ++a) {
            cell[a] = 2 * cell[a] + ((half >> a) & 1U);  // a pinned axis's bit is 0, and its index unused
        }
        ++level;
        fit = half_bound_[drawn.half_steps[half]];
        top = half_top_[drawn.half_steps[half]];
    } else {
        top = radii_.largest_up_to(fit);
    }
    double coordinates[3];
    for (int a = 0; a < 3; ++a) {
        if (pinned_[a]) {
            coordinates[a] = radius_min_;  // the one centre the axis allows, as a plain draw gives it
            continue;
        }
        const double x = (static_cast<double>(cell[a]) + unit_draw(generator)) * voxel_side(a, level);
        coordinates[a] = domain_.periodic && !(x < axis_length(a)) ? 0.0 : x;
    }
    // Equal radii draw as plain addition does; unequal ones up to the bound.
    const double radius = unequal_ ? radii_.draw_up_to(fit, generator) : radii_.draw(generator);
    return VoxelCandidate{Vector3d{coordinates[0], coordinates[1], coordinates[2]}, radius, top};
}

bool VoxelFrontier::admits(const VoxelCandidate& candidate, Generator& generator) const {
    if (domain_.periodic) {
        return true;
    }
    const double coordinates[3] = {candidate.centre.x, candidate.centre.y, candidate.centre.z};
    bool in_range = true;
    double acceptance = 1.0;
    for (int a = 0; a < 3; ++a) {
        in_range =
            in_range && coordinates[a] - candidate.radius >= 0.0 && coordinates[a] + candidate.radius <= axis_length(a);
        if (!pinned_[a]) {
            acceptance *= centre_range(a, candidate.top) / centre_range(a, candidate.radius);
        }
    }
    // A small radius has a wider centre range, hence a lower density per
    // centre, than the bound the voxel was weighed with.
    if (unequal_ && !(unit_draw(generator) < acceptance)) {
        return false;
    }
    return in_range;
}

double VoxelFrontier::axis_length(int axis) const {
    return axis == 0 ? domain_.length_x : (axis == 1 ? domain_.length_y : domain_.length_z);
}

// Candidate centres for radius r lie in [r, L - r] per axis in a closed box,
// in [0, L) in a periodic one.
double VoxelFrontier::centre_range(int axis, double radius) const {
    const double length = axis_length(axis);
    return domain_.periodic ? length : length - 2.0 * radius;
}

// A pinned axis is never halved: its one voxel spans the box.
double VoxelFrontier::voxel_side(int axis, int level) const { return sides_[static_cast<std::size_t>(level)][axis]; }

// Axis `axis` of the box of centres of spheres of radius_min in the voxel
// with that index on it at `level`, and `cap` lowered to the largest radius
// the walls leave there; false when it is empty.
bool VoxelFrontier::centre_interval(int axis, std::int64_t index, int level, double& low, double& high,
                                    double& cap) const {
    const double side = voxel_side(axis, level);
    low = static_cast<double>(index) * side;
    high = static_cast<double>(index + 1) * side;
    if (!domain_.periodic) {
        const double length = axis_length(axis);
        low = std::max(low, radius_min_);
        high = std::min(high, length - radius_min_);
        // The walls: a sphere at x fits only up to min(x, L - x).
        const double half = length * 0.5;
        const double wall = low > half ? length - low : (high < half ? high : half);
        cap = std::min(cap, wall + slack_);
    }
    // A pinned axis's range is the single point low == high.
    return low < high || (pinned_[axis] && low == high);
}

// The voxel's box of centres, and `cap` the largest radius the walls leave
// there; false when the box is empty.
bool VoxelFrontier::centre_box(const Voxel& voxel, double low[3], double high[3], double& cap) const {
    cap = radius_max_;
    for (int a = 0; a < 3; ++a) {
        if (!centre_interval(a, voxel.index[a], voxel.level, low[a], high[a], cap)) {
            return false;
        }
    }
    return true;
}

// The spheres whose zones reach deepest into the voxel's middle, deepest first.
void VoxelFrontier::choose_blockers(Voxel& voxel) const {
    // Most voxels late in a run are near a few spheres: then all of them are
    // its blockers, and their order, which only decides which is tested
    // first, is not worth the distances.
    if (nearby_.size() <= blocker_count) {
        for (std::size_t b = 0; b < blocker_count; ++b) {
            voxel.blockers[b] = b < nearby_.size() ? nearby_[b].id : no_sphere;
        }
        return;
    }
    double low[3];
    double high[3];
    double cap = 0.0;
    centre_box(voxel, low, high, cap);
    double depths[blocker_count];
    for (std::size_t b = 0; b < blocker_count; ++b) {
        voxel.blockers[b] = no_sphere;
        depths[b] = -std::numeric_limits<double>::infinity();
    }
    for (const NearbySphere& sphere : nearby_) {
        double squared = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double d = sphere.offset[a] - ((low[a] + high[a]) * 0.5 - nearby_origin_[a]);
            squared += d * d;
        }
        double depth = (sphere.radius + radius_min_) - std::sqrt(squared);
        std::uint32_t id = sphere.id;
        for (std::size_t b = 0; b < blocker_count && id != no_sphere; ++b) {
            if (depth > depths[b]) {
                std::swap(depth, depths[b]);
                std::swap(id, voxel.blockers[b]);
            }
        }
    }
}

void VoxelFrontier::prefetch_blockers(std::size_t voxel, const SpatialIndex& index) const {
    for (const std::uint32_t id : voxels_[voxel].blockers) {
        if (id != no_sphere) {
            index.prefetch_sphere(id);
        }
    }
}

bool VoxelFrontier::blocked(std::size_t voxel, const VoxelCandidate& candidate, const SpatialIndex& index) const {
    for (const std::uint32_t id : voxels_[voxel].blockers) {
        if (id != no_sphere && index.overlaps_sphere(id, candidate.centre, candidate.radius)) {
            return true;
        }
    }
    return false;
}

// Gathers the spheres that may cover the voxel or its children, once for all
// nine tests, and updates the voxel's bound; false when it holds no centre.
bool VoxelFrontier::look_around(const SpatialIndex& index, Voxel& voxel) {
    double low[3];
    double high[3];
    double cap = 0.0;
    if (!gather_nearby(index, voxel, low, high, cap)) {
        return false;
    }
    voxel.fit = largest_fit(nearby_, nearby_origin_, low, high, radius_min_, slack_, cap, unequal_);
    return voxel.fit >= radius_min_;
}

// Gathers the spheres that may cover the voxel or its children into nearby_,
// with the voxel's centre box and the cap its walls leave; false when the box
// is empty or one sphere covers it all.
bool VoxelFrontier::gather_nearby(const SpatialIndex& index, const Voxel& voxel, double low[3], double high[3],
                                  double& cap) {
    nearby_.clear();
    if (!centre_box(voxel, low, high, cap)) {
        return false;
    }
    double half[3];
    for (int a = 0; a < 3; ++a) {
        nearby_origin_[a] = (low[a] + high[a]) * 0.5;
        half[a] = (high[a] - low[a]) * 0.5;
    }
    if (grouped_) {
        if (index.gather_among(group_nearby_, group_middle_, nearby_origin_, half, radius_min_, slack_, nearby_)) {
            return false;  // one sphere covers it all
        }
        if (group_covered_) {
            // The group's gathering stopped at a sphere that covers it all
            // but, rounded, not this voxel: the group's spheres may be too
            // few for it.
            nearby_.clear();
            if (index.gather(nearby_origin_, half, radius_min_, slack_, nearby_)) {
                return false;
            }
        }
    } else if (index.gather(nearby_origin_, half, radius_min_, slack_, nearby_)) {
        return false;  // one sphere covers it all
    }
    return true;
}

// Fills `children` with the children of `voxel`, whose spheres were gathered
// last, that may hold a centre, and returns how many there are (and which, as
// bits of `open_halves`); halves found closed before are not tested again. A child's box is
// the product of one half of the voxel's range per axis: the six halves are
// found first, and the eight children tested in one pass over the spheres.
std::size_t VoxelFrontier::live_children(const Voxel& voxel, Voxel children[8], std::uint8_t& open_halves) {
    double fits[8];
    open_halves = test_halves(voxel, fits);
    std::size_t count = 0;
    for (unsigned c = 0; c < 8; ++c) {
        if ((open_halves >> c & 1U) != 0) {
            make_child(voxel, c, fits[c], children[count++]);
        }
    }
    return count;
}

// The halves of `voxel` that may hold a centre, as bits, with their bounds in
// `fits` (found against the spheres gathered last; -1 for the others).
std::uint8_t VoxelFrontier::test_halves(const Voxel& voxel, double fits[8]) {
    double low[3][2];
    double high[3][2];
    double caps[8];
    unsigned live = 0;
    if (domain_.periodic) {
        // No walls and no pinned axis: each half is the same interval as
        // centre_interval gives, and open, and every cap is radius_max.
        for (int a = 0; a < 3; ++a) {
            const double side = voxel_side(a, voxel.level + 1);
            const std::int64_t first = 2 * voxel.index[a];
            low[a][0] = static_cast<double>(first) * side;
            high[a][0] = static_cast<double>(first + 1) * side;
            low[a][1] = high[a][0];
            high[a][1] = static_cast<double>(first + 2) * side;
        }
        std::fill(caps, caps + 8, radius_max_);
        live = 0xFFU;
    } else {
        double wall[3][2];
        bool open[3][2];
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 2; ++b) {
                wall[a][b] = radius_max_;
                // A pinned axis is not halved.
                open[a][b] = !(pinned_[a] && b == 1) && centre_interval(a, 2 * voxel.index[a] + b, voxel.level + 1,
                                                                        low[a][b], high[a][b], wall[a][b]);
                if (!open[a][b]) {
                    low[a][b] = 0.0;
                    high[a][b] = 0.0;
                }
            }
        }
        for (unsigned c = 0; c < 8; ++c) {
            const unsigned x = c & 1U;
            const unsigned y = c >> 1 & 1U;
            const unsigned z = c >> 2 & 1U;
            caps[c] = std::min(std::min(wall[0][x], wall[1][y]), wall[2][z]);
            if (open[0][x] && open[1][y] && open[2][z]) {
                live |= 1U << c;
            }
        }
    }
    live &= voxel.open_halves;
    largest_fits_of_halves(nearby_, nearby_origin_, low, high, radius_min_, slack_, caps, live, unequal_, fits);
    unsigned open = 0;
    for (unsigned c = 0; c < 8; ++c) {
        open |= fits[c] >= radius_min_ ? 1U << c : 0U;
    }
    return static_cast<std::uint8_t>(open);
}

// The children of `voxel` in the halves its settling found open, with the
// bounds found then: spheres placed since can only lower them, which the
// children's own tests, when they settle, take in.
std::size_t VoxelFrontier::tested_children(const Voxel& voxel, Voxel children[8]) const {
    std::size_t count = 0;
    const unsigned open = voxel.open_halves & real_halves_;
    for (unsigned c = 0; c < 8; ++c) {
        if ((open >> c & 1U) != 0) {
            make_child(voxel, c, half_bound_[voxel.half_steps[c]], children[count++]);
        }
    }
    return count;
}

// Half c of `voxel` with the bound `fit` (capped at the voxel's own).
void VoxelFrontier::make_child(const Voxel& voxel, unsigned c, double fit, Voxel& child) const {
    // Filled field by field: a whole Voxel built first and copied is read
    // back in wider pieces than it was written in, which stalls on store
    // forwarding at every child.
    child.index[0] = 2 * voxel.index[0] + (c & 1U);
    child.index[1] = 2 * voxel.index[1] + ((c >> 1) & 1U);
    child.index[2] = 2 * voxel.index[2] + ((c >> 2) & 1U);
    child.fit = std::min(fit, voxel.fit);  // no child has more room than its parent
    child.level = static_cast<std::int16_t>(voxel.level + 1);
    child.drawn = 0.0F;
    std::fill(child.blockers, child.blockers + blocker_count, no_sphere);  // chosen when it settles
    child.open_halves = 0xFF;
    std::fill(child.half_steps, child.half_steps + 8, std::uint8_t{255});  // set when it settles
    child.halves_tested = false;
}

// Appends the live `voxel`, or, with unequal radii, what of it may hold a
// centre. Its halves are tested against the spheres look_around gathered:
// when none is live, the zones cover the voxel together; when one is, that
// half holds all the voxel's room in an eighth of its volume and takes its
// place, so that draws land where a centre may fit; otherwise the halves'
// bounds sharpen the voxel's own. Voxels go at most one level below the
// round's, as further down the coverage test's rounding slack would keep
// ever more of them live. Equal radii keep one level for all voxels, so that
// they are picked without a table.
void VoxelFrontier::settle(const SpatialIndex& index, Voxel voxel, std::vector<Voxel>& settled) {
    while (unequal_ && voxel.level < std::min(last_level_, round_ + 1)) {
        // The halves' bounds alone decide, and only a lone live half
        // becomes a voxel of its own.
        double fits[8];
        const std::uint8_t open_halves = test_halves(voxel, fits);
        if (open_halves == 0) {
            return;
        }
        if ((open_halves & (open_halves - 1)) != 0) {
            voxel.open_halves = open_halves;
            voxel.halves_tested = true;
            double fit = -1.0;
            for (unsigned half = 0; half < 8; ++half) {
                if ((open_halves >> half & 1U) != 0) {
                    const double half_fit = std::min(fits[half], voxel.fit);  // as its child would have it
                    fit = std::max(fit, half_fit);
                    voxel.half_steps[half] = bound_step(half_fit);
                }
            }
            voxel.fit = std::min(voxel.fit, fit);
            break;
        }
        unsigned half = 0;
        while ((open_halves >> half & 1U) == 0) {
            ++half;
        }
        Voxel child;
        make_child(voxel, half, fits[half], child);
        voxel = child;
    }
    if (unequal_) {
        if (!sharpen(index, voxel)) {
            return;
        }
        // No half has more room than the whole voxel.
        const std::uint8_t whole = bound_step(voxel.fit);
        for (std::uint8_t& step : voxel.half_steps) {
            step = std::min(step, whole);
        }
    }
    // Its blockers are chosen where it is stored: chosen first, their
    // narrow writes would stall the copy on store forwarding.
    settled.push_back(voxel);
    choose_blockers(settled.back());
}

// The spheres gathered for centres of radius_min lie within reach of that
// radius, and each one that may touch a candidate in the voxel bounds its
// room to below radius_min plus the voxel's diagonal. A bound above that was
// lowered by none of them: farther spheres may still leave room only for
// radii well below it, and a voxel's share of the draws would then be
// counted for radii that never fit there. Gathered again with the bound's own
// reach, they lower it to what the voxel's size resolves. False when the
// voxel holds no centre after all.
bool VoxelFrontier::sharpen(const SpatialIndex& index, Voxel& voxel) {
    double low[3];
    double high[3];
    double cap = 0.0;
    if (!centre_box(voxel, low, high, cap)) {
        return false;
    }
    double middle[3];
    double half[3];
    double diagonal_squared = 0.0;
    for (int a = 0; a < 3; ++a) {
        middle[a] = (low[a] + high[a]) * 0.5;
        half[a] = (high[a] - low[a]) * 0.5;
        diagonal_squared += (high[a] - low[a]) * (high[a] - low[a]);
    }
    const double unlowered = radius_min_ + std::sqrt(diagonal_squared) + slack_;
    if (!(voxel.fit > unlowered)) {
        return true;
    }
    // A gathering stops early at a sphere whose zone for the bound holds the
    // voxel: the bound it gives is sound (spheres left out only loosen it)
    // but may lie well above the room there, which the next gathering, with
    // the lower bound's reach, then finds.
    for (int pass = 0; pass < max_sharpenings; ++pass) {
        wide_nearby_.clear();
        const bool stopped = index.gather(middle, half, voxel.fit, slack_, wide_nearby_);
        voxel.fit = std::min(voxel.fit, largest_fit(wide_nearby_, middle, low, high, radius_min_, slack_, cap, true));
        if (!stopped || !(voxel.fit > unlowered)) {
            break;
        }
    }
    return voxel.fit >= radius_min_;
}

// The step of half_bound_ that stands for the bound `fit`: the lowest at or
// above it (at most radius_max), or with exact steps the largest radius up to it.
std::uint8_t VoxelFrontier::bound_step(double fit) const {
    if (exact_steps_) {
        // The largest radius up to `fit`: draws up to it are draws up to `fit`.
        const auto end = half_bound_.begin() + static_cast<std::ptrdiff_t>(exact_count_);
        const auto above = std::upper_bound(half_bound_.begin(), end, fit);
        return static_cast<std::uint8_t>(std::max<std::ptrdiff_t>(above - half_bound_.begin(), 1) - 1);
    }
    // Read off the bits of x: its exponent, and its mantissa rounded up to
    // step_mantissa_bits bits. Searched for, the steps would cost a
    // mispredicted branch at each of eight comparisons.
    const double x = (fit - radius_min_) / (radius_max_ - radius_min_);
    if (!(x < 1.0)) {
        return static_cast<std::uint8_t>(bound_steps - 1);
    }
    std::size_t step = 0;
    if (x > std::ldexp(1.0, -lowest_step_octave)) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &x, sizeof bits);
        constexpr int dropped = 52 - step_mantissa_bits;
        // Rounding up may carry into the exponent, which is the next step.
        const std::uint64_t rounded = (bits + ((std::uint64_t{1} << dropped) - 1)) >> dropped;
        const auto exponent = static_cast<std::int64_t>(rounded >> step_mantissa_bits) - 1023;
        const std::uint64_t mantissa = rounded & ((1U << step_mantissa_bits) - 1);
        step = std::min(static_cast<std::size_t>((exponent + lowest_step_octave) << step_mantissa_bits) + mantissa,
                        bound_steps - 1);
    }
    // x carries the rounding of its division: a step below `fit` is one short.
    step += half_bound_[step] < fit && step + 1 < bound_steps ? 1 : 0;
    return static_cast<std::uint8_t>(step);
}

// Spheres are only added, so every bound found stays one: the lowest is told.
void VoxelFrontier::report(TickClock& clock, double open) {
    lowest_share_ = std::min(lowest_share_, reported_share(open));
    clock.set_open_share(lowest_share_);
}

// A voxel's share of plain attempts: those that land in it with a radius up
// to its bound (equal radii: all that land in it).
// The sum of the shares per unit volume of a voxel's open halves, in the
// order of the halves. Closed halves are passed over: adding their 0 would
// leave the sum's bits as they are.
double VoxelFrontier::open_weight(const Voxel& voxel) const {
    double weight = 0.0;
    for (unsigned open = voxel.open_halves & real_halves_; open != 0; open &= open - 1) {
        weight += half_weight_[voxel.half_steps[__builtin_ctz(open)]];
    }
    return weight;
}

double VoxelFrontier::share_of(const Voxel& voxel) const {
    if (drawn_by_halves(voxel)) {
        // The sum of its open halves' shares: each half's volume times the
        // share per unit volume of the radii up to its bound.
        return open_weight(voxel) * half_volumes_[static_cast<std::size_t>(voxel.level)];
    }
    double share = unequal_ ? radii_.probability_up_to(voxel.fit) : 1.0;
    // Plain attempts are densest per centre with the largest radius that may
    // fit (closed boxes); candidates with smaller ones are thinned.
    const double top = unequal_ ? radii_.largest_up_to(voxel.fit) : radius_min_;
    for (int a = 0; a < 3; ++a) {
        if (!pinned_[a]) {  // a pinned axis: every attempt lands on its one centre
            share *= voxel_side(a, voxel.level) / centre_range(a, top);
        }
    }
    return share;
}

void VoxelFrontier::weigh() {
    double total = 0.0;
    if (unequal_) {
        shares_.resize(voxels_.size());
        for (std::size_t v = 0; v < voxels_.size(); ++v) {
            shares_[v] = share_of(voxels_[v]);
            total += shares_[v];
        }
    } else {
        for (const Voxel& voxel : voxels_) {
            total += share_of(voxel);
        }
    }
    attempt_share_ = total;
}

}  // namespace rsapack
