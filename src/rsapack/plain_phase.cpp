#include "plain_phase.hpp"

#include "random_draws.hpp"

namespace rsapack {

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
    while (run.may_go_on() && !run.plain_phase_done()) {
        run.clock().tick();
        plain_attempt(run);
    }
}

}  // namespace rsapack
