#include "plain_phase.hpp"

#include <cstdint>

#include "random_draws.hpp"

namespace rsapack {

namespace {

// Below this many spheres the index fits in the cache, sorted or not.
constexpr std::uint64_t first_sort = 4096;

}  // namespace

void plain_attempt(Run& run) {
    // Draw order is part of reproducibility: radius, then x, y, z.
    const double radius = run.radius_distribution().draw(run.generator());
    const packfold::Domain& domain = run.domain();
    packfold::Vector3d centre{};
    centre.x = draw_coordinate(run.generator(), domain.length_x, radius, domain.periodic);
    centre.y = draw_coordinate(run.generator(), domain.length_y, radius, domain.periodic);
    centre.z = draw_coordinate(run.generator(), domain.length_z, radius, domain.periodic);
    run.test_candidate(centre, radius);
}

void run_plain_phase(Run& run) {
    // A saturating run sorts its index by cell each time its spheres have
    // doubled, so that the overlap tests read each cell's spheres in sequence
    // rather than one cache line per sphere: a tenth to a fifth faster with
    // wide radius spreads, the same answers. The sort copies the index, as
    // the voxel phase's sorts do anyway; plain runs keep their lower peak.
    std::uint64_t sorted_at = first_sort / 2;
    while (run.may_go_on() && !run.plain_phase_done()) {
        run.clock().tick();
        plain_attempt(run);
        if (run.saturate() && run.spheres() >= 2 * sorted_at) {
            sorted_at = run.spheres();
            run.sort_index();
        }
    }
}

}  // namespace rsapack
