#pragma once

#include "run.hpp"

namespace rsapack {

// Goes on from a run whose plain phase stopped on its rejections in a row
// until no sphere of radius_min fits anywhere (or the run's limits stop it),
// drawing candidates among the voxels that may still hold a centre.
void run_saturation_phase(Run& run);

}  // namespace rsapack
