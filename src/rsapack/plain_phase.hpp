#pragma once

#include "run.hpp"

namespace rsapack {

// One attempt of plain addition: a radius, then a centre uniform over the
// centre range of that radius, tested against the placed spheres.
void plain_attempt(Run& run);

// Attempts until the run places its last sphere, spends its attempts, or sees
// its limit of rejections in a row.
void run_plain_phase(Run& run);

}  // namespace rsapack
