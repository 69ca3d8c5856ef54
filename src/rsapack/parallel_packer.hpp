#pragma once

#include "packer.hpp"

namespace rsapack {

// Random sequential addition of spheres with radii drawn from `radii` into
// `domain` (periodic, or closed with every sphere wholly inside), spread over
// `threads` threads, with a packing, statistics and attempt record that are
// the same bits for every thread count.
//
// Candidates come in batches. Candidate j of batch b draws everything it
// needs (its voxel, its place in the voxel, the plain attempts it stands for)
// from a counter-based stream keyed by (seed, b, j), never from a thread, so
// the candidates do not depend on the thread count. Within a batch the index
// is the time order: a candidate is placed exactly when no sphere of an
// earlier batch and no placed candidate of lower index overlaps it. A
// candidate is decided once every overlapping candidate of lower index is (a
// thread that meets an undecided one decides it first), so each decision is a
// function of the candidates alone and the placements are those of
// sequential addition, taken in index order.
//
// In a closed box the grid covers the centres' range [r, L - r] of the
// smallest radius alone and distances do not wrap. The grid's cells are sized
// for the smallest radius (one centre a cell); the searches reach as far as
// the largest radius asks.
//
// Candidates are uniform over cubic voxels that may still hold a centre: at
// first the whole box, then the cells of the grid not covered by one sphere,
// halved each round, as in the sequential saturation phase. Each candidate
// stands for 1 + a geometric number of plain attempts (those plain drawing
// would have spent where nothing fits), so attempted_insertions keeps its
// meaning: the plain attempts up to the last placement, RSA's time. With
// unequal radii the voxels track the centres of the smallest radius; a voxel
// candidate's radius is drawn below the largest that fits in any voxel (the
// attempts with larger ones all fail), and in a closed box, where a smaller
// radius spreads its centres over a wider range, the candidate is kept with
// the ratio of the ranges' volumes: the candidates are distributed as the
// plain attempts that may succeed, and the skip counts the rest.
//
// Throws std::invalid_argument (via pack's own checks) for arguments pack
// refuses, and for a box too large for the grid's 32-bit cell numbers.
Packing pack_in_parallel(const packfold::Domain& domain, const RadiusDistribution& radii, const PackOptions& options,
                         unsigned threads, RunObserver* observer);

}  // namespace rsapack
