#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "generator.hpp"
#include "packfold/domain.hpp"
#include "packfold/vector3d.hpp"
#include "radius_distribution.hpp"
#include "run.hpp"
#include "spatial_index.hpp"

namespace rsapack {

// A candidate drawn in a live voxel: its centre, its radius, and the largest
// radius it could have been drawn with there.
struct VoxelCandidate {
    packfold::Vector3d centre;
    double radius;
    double top;
};

// The cubic voxels of the saturation phase that may still hold the centre of
// a sphere of radius_min, with each voxel's share of plain attempts. The
// frontier starts at voxels about one diameter of radius_min wide; each round
// drops the voxels one placed sphere covers and halves the rest, until none
// is left. With unequal radii a voxel whose halves are all covered is dropped
// too, and one with a single live half is replaced by it.
class VoxelFrontier {
public:
    // Voxels are halved at most this many times below the base size, which
    // is about one diameter.
    static constexpr int deepest_level = 34;

    VoxelFrontier(const packfold::Domain& domain, const RadiusDistribution& radii);

    // The live base voxels. Both tell `clock` the open share (attempt_share) as it falls.
    void set_up(const SpatialIndex& index, TickClock& clock);
    // Drops the voxels that no longer may hold a centre and halves the rest
    // that have had their share of the round's `draws`.
    void refine(const SpatialIndex& index, TickClock& clock, std::size_t draws);

    bool empty() const { return voxels_.empty(); }
    std::size_t size() const { return voxels_.size(); }
    // The share of plain attempts that would be candidates in a live voxel.
    double attempt_share() const { return attempt_share_; }
    // The share of `voxel`, which draws in it in proportion.
    double share(std::size_t voxel) const { return unequal_ ? shares_[voxel] : share_of(voxels_[voxel]); }

    // Equal radii: a live voxel, drawn uniformly, as all have the same
    // share; and a way to ask for its memory ahead.
    std::size_t draw_voxel(Generator& generator) const;
    void prefetch(std::size_t voxel) const { prefetch_record(&voxels_[voxel]); }
    // Unequal radii: the running sums of a voxel's open halves' shares, by
    // which a draw picks one of them, worked out once for all its draws.
    struct HalfPicks {
        double total = 0.0;
        double running[8] = {};  // over the open halves up to each
        unsigned open = 0;
    };
    HalfPicks half_picks(std::size_t voxel) const;
    // A candidate uniform in `voxel`, its radius uniform up to the voxel's
    // bound; `picks` from half_picks for that voxel.
    VoxelCandidate draw(std::size_t voxel, const HalfPicks& picks, Generator& generator) const;
    VoxelCandidate draw(std::size_t voxel, Generator& generator) const {
        return draw(voxel, half_picks(voxel), generator);
    }
    // Whether the candidate stands for a plain attempt: it lies in its own
    // centre range and, in a closed box with unequal radii, survives the
    // thinning that restores each radius's own centre density.
    bool admits(const VoxelCandidate& candidate, Generator& generator) const;

    // Asks for the memory `blocked` reads.
    void prefetch_blockers(std::size_t voxel, const SpatialIndex& index) const;
    // True when one of the spheres whose zones cover most of `voxel` overlaps
    // the candidate: then the index would find an overlap too, and need not
    // be asked.
    bool blocked(std::size_t voxel, const VoxelCandidate& candidate, const SpatialIndex& index) const;

private:
    // Most candidates drawn late in a run land where the zones of the few
    // spheres around their voxel cover them: each voxel keeps the spheres
    // reaching deepest into it, which are tested first.
    static constexpr std::size_t blocker_count = 4;

    // A voxel on the grid of its refinement level, whose voxels are the base
    // voxels halved `level` times along every unpinned axis, the bound on the
    // radius that may fit there, and its blockers (no_sphere where fewer
    // spheres are near).
    // One cache line each, so that a draw waits for one line per voxel.
    struct alignas(64) Voxel {
        std::int64_t index[3];
        double fit;
        std::uint32_t blockers[blocker_count];
        // With unequal radii, the draws it was expected to take since it
        // took its level: halved only once they reach draws_to_halve.
        float drawn = 0.0F;
        std::int16_t level = 0;
        // Bit c clear once half c is known to hold no centre: it stays so,
        // as spheres are only added, and is neither tested nor (unequal
        // radii) drawn in again.
        std::uint8_t open_halves = 0xFF;
        // Unequal radii: each half's bound on the radius that may fit
        // there, as a step of half_bound_ (at least its true bound): a
        // half's draws take radii up to its own bound, so that the halves
        // with room only for the smallest radii do not take the draws of
        // larger ones.
        std::uint8_t half_steps[8] = {255, 255, 255, 255, 255, 255, 255, 255};
        // Unequal radii: whether open_halves and half_steps come from a test
        // of its halves (otherwise all are open, up to its bound).
        bool halves_tested = false;
    };

    double axis_length(int axis) const;
    double centre_range(int axis, double radius) const;
    double voxel_side(int axis, int level) const;
    bool centre_interval(int axis, std::int64_t index, int level, double& low, double& high, double& cap) const;
    bool centre_box(const Voxel& voxel, double low[3], double high[3], double& cap) const;
    void choose_blockers(Voxel& voxel) const;
    bool look_around(const SpatialIndex& index, Voxel& voxel);
    bool gather_nearby(const SpatialIndex& index, const Voxel& voxel, double low[3], double high[3], double& cap);
    std::size_t group_end(std::size_t first) const;
    bool gather_group(const SpatialIndex& index, const Voxel* first, const Voxel* end);
    std::size_t live_children(const Voxel& voxel, Voxel children[8], std::uint8_t& open_halves);
    std::uint8_t test_halves(const Voxel& voxel, double fits[8]);
    std::size_t tested_children(const Voxel& voxel, Voxel children[8]) const;
    void make_child(const Voxel& voxel, unsigned c, double fit, Voxel& child) const;
    void settle(const SpatialIndex& index, Voxel voxel, std::vector<Voxel>& settled);
    bool sharpen(const SpatialIndex& index, Voxel& voxel);
    void halve(const SpatialIndex& index, TickClock& clock, double draws, std::vector<Voxel>& children);
    bool drawn_by_halves(const Voxel& voxel) const { return unequal_ && voxel.level < deepest_level; }
    std::uint8_t bound_step(double fit) const;
    double open_weight(const Voxel& voxel) const;
    double share_of(const Voxel& voxel) const;
    void report(TickClock& clock, double open);
    // The sum of the voxels' shares of plain attempts.
    void weigh();

    const packfold::Domain domain_;
    const RadiusDistribution& radii_;
    const double radius_min_;  // the smallest radius, whose centres the voxels track
    const double radius_max_;
    const bool unequal_;
    bool pinned_[3] = {false, false, false};  // closed axes whose centre range is one point
    unsigned half_count_ = 1;                 // the halves a voxel has: 2 per unpinned axis
    std::int64_t base_count_[3] = {1, 1, 1};
    double base_side_[3] = {0.0, 0.0, 0.0};
    std::array<std::array<double, 3>, deepest_level + 1> sides_{};  // voxel_side by level and axis
    std::array<double, deepest_level + 1> half_volumes_{};          // the volume of a voxel's half, by level
    unsigned real_halves_ = 0xFF;  // the halves a voxel has: those with bit 0 on every pinned axis
    // Unequal radii: the radius bounds a half may keep (ascending, the last
    // radius_max), and for each the share of plain attempts per unit of
    // centre volume with a radius up to it, and the largest such radius.
    static constexpr std::size_t bound_steps = 256;
    std::array<double, bound_steps> half_bound_{};
    std::array<double, bound_steps> half_weight_{};
    std::array<double, bound_steps> half_top_{};
    bool exact_steps_ = false;     // half_bound_ holds every radius (see set_up_bound_steps)
    std::size_t exact_count_ = 0;  // the radii it holds then
    void set_up_bound_steps();
    double slack_ = 0.0;
    int round_ = 0;       // the refinements so far
    int last_level_ = 0;  // voxels that survive a round here are dropped
    std::vector<Voxel> voxels_;
    // Unequal radii: share_of of each voxel, worked out when the voxels are
    // weighed (summing its halves' shares is a chain of eight additions) and
    // read by the round's draws and the next refinement.
    std::vector<double> shares_;
    // The spheres near the voxel last looked around, as offsets from the
    // middle of its centre box (nearby_origin_).
    std::vector<NearbySphere> nearby_;
    double nearby_origin_[3] = {0.0, 0.0, 0.0};
    // The spheres near a group of voxels that set_up or halve looks at in turn
    // (see gather_group), and whether their gathering stopped early, having
    // found one that covers the whole group; empty when each voxel gathers
    // its own.
    std::vector<NearbySphere> group_nearby_;
    double group_middle_[3] = {0.0, 0.0, 0.0};  // what group_nearby_'s offsets are from
    bool group_covered_ = false;
    std::vector<NearbySphere> wide_nearby_;  // what sharpen gathers
    bool grouped_ = false;
    double attempt_share_ = 0.0;
    double lowest_share_ = 1.0;  // the lowest open share told to the clock
};

}  // namespace rsapack
