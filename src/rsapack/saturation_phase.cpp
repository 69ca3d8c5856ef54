#include "saturation_phase.hpp"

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

// One voxel draw stands for the geometric number of plain attempts up to the
// first that would be a candidate in a live voxel; the attempts before it
// would have landed where nothing fits, or drawn a radius too large to fit
// where they landed, and are counted as rejections. The candidate then has
// the distribution of a plain candidate (see VoxelFrontier).
void voxel_attempt(Run& run, const VoxelFrontier& frontier) {
    const double share = frontier.attempt_share();
    if (!(share < 1.0)) {
        plain_attempt(run);  // the live voxels take most attempts: nothing to skip
        return;
    }
    const double skipped = std::floor(std::log(1.0 - unit_draw(run.generator())) / std::log1p(-share));
    if (!run.skip_attempts(skipped)) {
        return;  // the attempt limit falls among the skipped attempts
    }
    const VoxelCandidate candidate = frontier.draw(frontier.pick(run.generator()), run.generator());
    if (!frontier.admits(candidate, run.generator())) {
        run.count_rejected_attempt();
        return;
    }
    run.test_candidate(candidate.centre, candidate.radius);
}

}  // namespace

void run_saturation_phase(Run& run) {
    if (!run.plain_phase_done()) {
        return;  // max_spheres or max_attempts ended the run
    }
    VoxelFrontier frontier(run.domain(), run.radius_distribution());
    frontier.set_up(run.index(), run.clock());
    // A frontier no radius fits in at all has nothing left to draw.
    while (!frontier.empty() && frontier.attempt_share() > 0.0) {
        const std::size_t draws = draws_per_voxel * frontier.size();
        for (std::size_t d = 0; d < draws; ++d) {
            if (!run.may_go_on()) {
                return;
            }
            run.clock().tick();
            voxel_attempt(run, frontier);
        }
        frontier.refine(run.index(), run.clock());
    }
    run.end_at_last_placement();
}

}  // namespace rsapack
