#include "saturation_phase.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "huge_pages.hpp"
#include "plain_phase.hpp"
#include "random_draws.hpp"
#include "voxel_frontier.hpp"

namespace rsapack {

namespace {

// A round of the saturation phase draws this many candidates per live voxel
// before the voxels are tested again and halved.
constexpr std::size_t draws_per_voxel = 2;

// Equal radii: candidates are drawn in batches of this many, each step of a
// batch ahead of the next, so that the memory each step needs (a voxel, its
// blockers) is on its way while the other candidates are drawn: with a
// million voxels nearly every pick would wait on memory otherwise.
constexpr std::size_t batch_size = 32;

// Unequal radii: the overlap tests ask for their index memory this many
// candidates ahead.
constexpr std::size_t tests_ahead = 8;

// One voxel draw stands for the geometric number of plain attempts up to the
// first that would be a candidate in a live voxel; the attempts before it
// would have landed where nothing fits, or drawn a radius too large to fit
// where they landed, and are counted as rejections. The candidate then has
// the distribution of a plain candidate (see VoxelFrontier).
struct VoxelDraw {
    double skipped;  // the plain attempts before it
    VoxelCandidate candidate;
    bool admitted;
    std::size_t voxel;
};

// The plain attempts before a voxel draw: geometric, with the live voxels'
// share of plain attempts as success probability (`log_miss` is the log of
// its complement).
double attempts_skipped(Generator& generator, double log_miss) {
    return std::floor(std::log(1.0 - unit_draw(generator)) / log_miss);
}

// A round where the live voxels take most attempts: plain attempts, nothing
// to skip.
void plain_round(Run& run, std::size_t draws) {
    for (std::size_t d = 0; d < draws && run.may_go_on(); ++d) {
        run.clock().tick();
        plain_attempt(run);
    }
}

// A round's draws with equal radii: `draws` candidates among the live
// voxels, tested in turn. Within a round the voxels stay as they are, so the
// draws do not depend on the placements and may be made ahead of the tests.
void draw_round(Run& run, const VoxelFrontier& frontier, std::size_t draws) {
    const double share = frontier.attempt_share();
    if (!(share < 1.0)) {
        plain_round(run, draws);
        return;
    }
    const double log_miss = std::log1p(-share);
    std::array<VoxelDraw, batch_size> batch;
    Generator& generator = run.generator();
    for (std::size_t first = 0; first < draws; first += batch_size) {
        const std::size_t count = std::min(batch_size, draws - first);
        for (std::size_t i = 0; i < count; ++i) {
            batch[i].skipped = attempts_skipped(generator, log_miss);
            batch[i].voxel = frontier.draw_voxel(generator);
            frontier.prefetch(batch[i].voxel);
        }
        for (std::size_t i = 0; i < count; ++i) {
            batch[i].candidate = frontier.draw(batch[i].voxel, generator);
            batch[i].admitted = frontier.admits(batch[i].candidate, generator);
            if (batch[i].admitted) {
                frontier.prefetch_blockers(batch[i].voxel, run.index());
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

// A candidate of a round with unequal radii that its voxel's blockers leave.
struct OpenCandidate {
    packfold::Vector3d centre;
    double radius;
};

// Unequal radii: a round's draws are made in slices of about this many,
// each tested before the next is drawn: while a slice is drawn no figure of
// the run's progress changes, and a slice of a few million draws would keep
// them still for seconds.
constexpr double slice_draws = 1U << 21;

// Poisson means above this are drawn in pieces of it, whose exp stays far
// from underflow.
constexpr double poisson_piece = 16.0;

// A Poisson number with mean `mean`, by inversion.
std::uint64_t poisson_draw(double mean, Generator& generator) {
    if (!std::isfinite(mean)) {
        throw std::logic_error("a Poisson draw needs a finite mean");
    }
    std::uint64_t count = 0;
    while (mean > 0.0) {
        const double piece = std::min(mean, poisson_piece);
        mean -= piece;
        const double u = unit_draw(generator);
        double term = std::exp(-piece);
        double below = term;  // P(X <= k)
        std::uint64_t k = 0;
        while (!(u < below)) {
            ++k;
            term *= piece / static_cast<double>(k);
            const double next = below + term;
            if (next == below) {
                break;  // rounding leaves the sum short of 1: the tail is spent
            }
            below = next;
        }
        count += k;
    }
    return count;
}

// A slice of a round's draws with unequal radii, some `draws` of them. Drawn
// one by one, each would pick a voxel at random and wait on memory for it
// and its blockers. Here each voxel takes a Poisson number of draws with its
// share of `draws` as mean, independent of the others': given their total,
// the slice's draws are then independent draws from the voxels' shares, as
// one by one. They are made voxel by voxel in memory order, and most are
// rejected there by their voxel's blockers, which do not change within the
// round. Independent draws come in a uniformly random order: the few left
// take such an order among all the slice's draws, and are tested in it; the
// attempts skipped before each draw are counted in that order too. False
// once the run may not go on.
bool draw_slice(Run& run, const VoxelFrontier& frontier, double draws, double share) {
    Generator& generator = run.generator();
    // A share below the least normal double (a radius of weight 1e-300) would
    // take draws / share to infinity, and an infinite Poisson mean never ends
    // its draw: such shares are scaled one by one instead.
    const double draws_per_share = draws / share;
    const bool per_share_finite = std::isfinite(draws_per_share);
    std::uint64_t total = 0;
    // The candidates the blockers leave. Let go with the slice, their memory
    // goes back to the system (a heap would keep it): the refinement, where
    // the run's memory peaks, does without them.
    std::vector<OpenCandidate, packfold::detail::HugePageAllocator<OpenCandidate>> open;
    for (std::size_t v = 0; v < frontier.size(); ++v) {
        run.clock().tick();
        const double mean =
            per_share_finite ? frontier.share(v) * draws_per_share : draws * (frontier.share(v) / share);
        const std::uint64_t count = poisson_draw(mean, generator);
        total += count;
        if (count == 0) {
            continue;
        }
        const VoxelFrontier::HalfPicks picks = frontier.half_picks(v);
        for (std::uint64_t k = 0; k < count; ++k) {
            const VoxelCandidate candidate = frontier.draw(v, picks, generator);
            if (frontier.admits(candidate, generator) && !frontier.blocked(v, candidate, run.index())) {
                open.push_back(OpenCandidate{candidate.centre, candidate.radius});
            }
        }
    }
    // A uniformly random order for the candidates left (Fisher-Yates).
    for (std::size_t i = open.size(); i > 1; --i) {
        const auto j = static_cast<std::size_t>(unit_draw(generator) * static_cast<double>(i));
        std::swap(open[i - 1], open[j < i ? j : i - 1]);
    }
    // Their places among all the slice's draws: each draw in turn is one of
    // them with the share of those left among the draws left.
    const double log_miss = std::log1p(-share);
    std::size_t next = 0;
    for (std::uint64_t left = total; left > 0; --left) {
        if (!run.may_go_on()) {
            return false;
        }
        run.clock().tick();
        const double skipped = attempts_skipped(generator, log_miss);
        // Once the candidates waiting fill the draws left, each is taken: a
        // unit draw just below 1 times `left` may round up to it.
        const std::size_t waiting = open.size() - next;
        bool taken = false;
        if (waiting > 0) {
            const double place = unit_draw(generator) * static_cast<double>(left);
            taken = waiting >= left || place < static_cast<double>(waiting);
        }
        if (!run.skip_attempts(skipped)) {
            return false;  // the attempt limit falls among the skipped attempts
        }
        if (!taken) {
            run.count_rejected_attempt();  // outside its range, thinned out, or overlapping a blocker
            continue;
        }
        if (next + tests_ahead < open.size()) {
            run.index().prefetch(open[next + tests_ahead].centre);
        }
        run.test_candidate(open[next].centre, open[next].radius);
        ++next;
    }
    return true;
}

// A round's draws with unequal radii, some `draws` of them, in slices: each
// voxel's draws in them are independent Poisson numbers, whose sum is one
// with the round's mean, so their draws together are independent draws from
// the voxels' shares too.
void draw_round_by_voxels(Run& run, const VoxelFrontier& frontier, std::size_t draws) {
    const double share = frontier.attempt_share();
    if (!(share < 1.0)) {
        plain_round(run, draws);
        return;
    }
    const double slices = std::max(1.0, std::ceil(static_cast<double>(draws) / slice_draws));
    for (double s = 0.0; s < slices; s += 1.0) {
        if (!draw_slice(run, frontier, static_cast<double>(draws) / slices, share)) {
            return;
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
        if (run.radius_distribution().single()) {
            draw_round(run, frontier, draws);
        } else {
            draw_round_by_voxels(run, frontier, draws);
        }
        if (!run.may_go_on()) {
            return;
        }
        run.sort_index();
        frontier.refine(run.index(), run.clock(), draws);
    }
    run.end_at_last_placement();
}

}  // namespace rsapack
