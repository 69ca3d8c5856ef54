#include "saturation_phase.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "plain_phase.hpp"
#include "random_draws.hpp"
#include "voxel_frontier.hpp"

namespace rsapack {

namespace {

// A round of the saturation phase draws this many candidates per live voxel
// before the voxels are tested again and halved.
constexpr std::size_t draws_per_voxel = 2;

// Candidates are drawn in batches of this many, each step of a batch ahead
// of the next, so that the memory each step needs (a slot of the voxels'
// table, a voxel) is on its way while the other candidates are drawn: with a
// million voxels nearly every pick would wait on memory otherwise.
constexpr std::size_t batch_size = 32;

// One voxel draw stands for the geometric number of plain attempts up to the
// first that would be a candidate in a live voxel; the attempts before it
// would have landed where nothing fits, or drawn a radius too large to fit
// where they landed, and are counted as rejections. The candidate then has
// the distribution of a plain candidate (see VoxelFrontier).
struct VoxelDraw {
    double skipped;  // the plain attempts before it
    VoxelFrontier::Pick pick;
    VoxelCandidate candidate;
    bool admitted;
    std::size_t voxel;
};

// A round's draws: `draws` candidates among the live voxels, tested in turn.
// Within a round the voxels stay as they are, so the draws do not depend on
// the placements and may be made ahead of the tests.
void draw_round(Run& run, const VoxelFrontier& frontier, std::size_t draws) {
    const double share = frontier.attempt_share();
    if (!(share < 1.0)) {
        // The live voxels take most attempts: nothing to skip.
        for (std::size_t d = 0; d < draws && run.may_go_on(); ++d) {
            run.clock().tick();
            plain_attempt(run);
        }
        return;
    }
    const double log_miss = std::log1p(-share);
    std::array<VoxelDraw, batch_size> batch;
    std::mt19937_64& generator = run.generator();
    for (std::size_t first = 0; first < draws; first += batch_size) {
        const std::size_t count = std::min(batch_size, draws - first);
        for (std::size_t i = 0; i < count; ++i) {
            batch[i].skipped = std::floor(std::log(1.0 - unit_draw(generator)) / log_miss);
            batch[i].pick = frontier.draw_pick(generator);
            frontier.prefetch(batch[i].pick);
        }
        std::size_t voxels[batch_size];
        for (std::size_t i = 0; i < count; ++i) {
            voxels[i] = frontier.voxel_of(batch[i].pick);
        }
        for (std::size_t i = 0; i < count; ++i) {
            batch[i].candidate = frontier.draw(voxels[i], generator);
            batch[i].admitted = frontier.admits(batch[i].candidate, generator);
            batch[i].voxel = voxels[i];
            if (batch[i].admitted) {
                frontier.prefetch_blockers(voxels[i], run.index());
                run.index().prefetch(batch[i].candidate.centre);
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!run.may_go_on()) {
                return;
            }
            run.clock().tick();
            if (!run.skip_attempts(batch[i].skipped)) {
                return;  // the attempt limit falls among the skipped attempts
            }
            if (batch[i].admitted && !frontier.blocked(batch[i].voxel, batch[i].candidate, run.index())) {
                run.test_candidate(batch[i].candidate.centre, batch[i].candidate.radius);
            } else {
                run.count_rejected_attempt();  // outside its range, thinned out, or overlapping a blocker
            }
        }
    }
}

}  // namespace

void run_saturation_phase(Run& run) {
    if (!run.plain_phase_done()) {
        return;  // max_spheres or max_attempts ended the run
    }
    VoxelFrontier frontier(run.domain(), run.radius_distribution());
    // Each round's coverage tests walk the cells of most of the box: sorted
    // first, they read them in sequence. The voxels' blockers are chosen
    // after the sort, and stay valid as spheres are only appended to it.
    run.sort_index();
    frontier.set_up(run.index(), run.clock());
    // A frontier no radius fits in at all has nothing left to draw.
    while (!frontier.empty() && frontier.attempt_share() > 0.0) {
        const std::size_t draws = draws_per_voxel * frontier.size();
        draw_round(run, frontier, draws);
        if (!run.may_go_on()) {
            return;
        }
        run.sort_index();
        frontier.refine(run.index(), run.clock(), draws);
    }
    run.end_at_last_placement();
}

}  // namespace rsapack
