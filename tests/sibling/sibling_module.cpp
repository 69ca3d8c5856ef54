// Test-only module `packfold_sibling`: returns native Statistics and Result
// values by value, as the package's simulator does. It registers no class of
// its own, so the values surface as the classes that tallyfold and pairfold
// registered, or fail to convert when those modules are not imported.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "packer.hpp"
#include "packfold/domain.hpp"
#include "packfold/result.hpp"
#include "packfold/statistics.hpp"
#include "pair_sampling.hpp"
#include "spatial_index.hpp"

namespace py = pybind11;
using packfold::Domain;
using packfold::Result;
using packfold::Statistics;
using packfold::detail::SamplingKernels;

namespace {

// The tests' switch between the estimator's sampling paths: "scalar", or a
// vector target by name. Returns the target's kernels, nullptr for scalar.
const SamplingKernels* kernels_named(const std::string& name) {
    // "scalar" is matched before the target list, so it is accepted on every machine and maps to
    // nullptr, which the estimator and draw_index_pairs below take as the scalar path.
    if (name == "scalar") {
        return nullptr;
    }
    // A name that matches a target this CPU cannot run throws instead of falling back, so a test
    // that asks for one path never quietly runs another.
    for (const auto& target : packfold::detail::kernel_targets()) {
        if (name == target.name) {
            if (!target.runs_here) {
                throw std::invalid_argument("This kernel path is not available on this machine.");
            }
            return target.kernels;
        }
    }
    throw std::invalid_argument("Unknown kernel path: " + name + ".");
}

// The first `pair_count` index pairs the estimator draws on path `name` for
// `particle_count` particles, as a then b of each pair.
std::vector<std::uint64_t> draw_index_pairs(std::uint64_t particle_count, std::uint64_t pair_count,
                                            std::uint64_t random_seed, const std::string& name) {
    // The path name is resolved before the argument checks, so an unknown or unavailable path is
    // reported first, even when the particle count is also bad.
    const SamplingKernels* kernels = kernels_named(name);
    // Both paths return a pair of different indices, and with fewer than two particles no such
    // pair exists.
    if (particle_count < 2) {
        throw std::invalid_argument("Pairs of different indices need at least two particles.");
    }
    // Each pair takes two slots. Dividing max_size by two keeps 2 * pair_count from wrapping: for
    // example, pair_count = 2^63 would otherwise size the vector at 0.
    if (pair_count > std::vector<std::uint64_t>().max_size() / 2) {
        throw std::length_error("Too many pairs to hold their indices.");  // 2 * pair_count would wrap
    }
    std::vector<std::uint64_t> pairs(2 * pair_count);
    if (kernels == nullptr) {
        // The scalar path seeds its own mt19937_64 from random_seed, and fills slot 2i with a
        // pair's first index and slot 2i+1 with its second.
        std::mt19937_64 generator(random_seed);
        for (std::uint64_t i = 0; i < pair_count; ++i) {
            std::tie(pairs[2 * i], pairs[2 * i + 1]) = packfold::detail::draw_pair(particle_count, generator);
        }
        return pairs;
    }
    // On the vector path the queue is filled in blocks by the target's kernels, and pairs are
    // copied out of it until pair_count of them are gathered.
    packfold::detail::PairQueue queue(particle_count, random_seed);
    for (std::uint64_t drawn = 0; drawn < pair_count;) {
        // A while rather than an if keeps pushing blocks until the queue holds at least one pair
        // to copy.
        while (queue.size() == 0) {
            queue.push_block(*kernels);
        }
        // Takes what is queued, but no more than is still needed. For example, with 10 queued and
        // 4 still wanted, 4 pairs (8 indices) are copied and 6 stay queued for nothing.
        const std::uint64_t count = std::min<std::uint64_t>(queue.size(), pair_count - drawn);
        std::copy(queue.pairs(), queue.pairs() + 2 * count, pairs.begin() + static_cast<std::ptrdiff_t>(2 * drawn));
        // Dropping exactly the copied pairs lets the next round read from the queue's new front.
        queue.pop(static_cast<std::size_t>(count));
        drawn += count;
    }
    return pairs;
}

}  // namespace

PYBIND11_MODULE(packfold_sibling, m) {
    m.def(
        "make_statistics",
        [](std::uint64_t attempted_insertions, std::uint64_t accepted_insertions, std::uint64_t rejected_insertions,
           std::uint64_t consecutive_rejections, std::uint64_t sphere_count, double packing_fraction_geometry,
           double packing_fraction_simulator, double radius_min, double radius_max, double radius_mean,
           double radius_median, double radius_std, double total_runtime_seconds) {
            // The aggregate initializer follows the record's field order, so these arguments must
            // stay in that order. Every argument is keyword-only and defaults to zero, so a test
            // sets just the fields it checks.
            return Statistics{attempted_insertions,
                              accepted_insertions,
                              rejected_insertions,
                              consecutive_rejections,
                              sphere_count,
                              packing_fraction_geometry,
                              packing_fraction_simulator,
                              radius_min,
                              radius_max,
                              radius_mean,
                              radius_median,
                              radius_std,
                              total_runtime_seconds};
        },
        py::kw_only(), py::arg("attempted_insertions") = 0, py::arg("accepted_insertions") = 0,
        py::arg("rejected_insertions") = 0, py::arg("consecutive_rejections") = 0, py::arg("sphere_count") = 0,
        py::arg("packing_fraction_geometry") = 0.0, py::arg("packing_fraction_simulator") = 0.0,
        py::arg("radius_min") = 0.0, py::arg("radius_max") = 0.0, py::arg("radius_mean") = 0.0,
        py::arg("radius_median") = 0.0, py::arg("radius_std") = 0.0, py::arg("total_runtime_seconds") = 0.0);

    m.def(
        "make_result",
        [](const std::vector<std::array<double, 3>>& positions, std::vector<double> radii, double length_x,
           double length_y, double length_z, bool periodic) {
            // Result takes each position as a vector of three doubles, so every array is copied
            // into one.
            std::vector<std::vector<double>> triples;
            triples.reserve(positions.size());
            for (const auto& p : positions) {
                triples.push_back({p[0], p[1], p[2]});
            }
            return Result(std::move(triples), std::move(radii), Domain{length_x, length_y, length_z, periodic});
        },
        py::arg("positions"), py::arg("radii"), py::arg("length_x"), py::arg("length_y"), py::arg("length_z"),
        py::arg("periodic"));

    // The estimator's sampling paths, each of which must give the same results.
    m.def("available_kernel_paths", [] {
        // "scalar" always comes first. Only targets that run here follow, which are the same names
        // kernels_named accepts without throwing.
        std::vector<std::string> names{"scalar"};
        for (const auto& target : packfold::detail::kernel_targets()) {
            if (target.runs_here) {
                names.emplace_back(target.name);
            }
        }
        return names;
    });
    m.def(
        "compute_pair_correlation_with",
        [](Result& result, std::uint64_t bins, std::uint64_t maximum_number_of_pairs, std::uint64_t random_seed,
           const std::string& path) {
            // The estimate is stored in the passed Result itself; the binding returns nothing.
            packfold::detail::estimate_pair_correlation(result, bins, maximum_number_of_pairs, random_seed,
                                                        kernels_named(path));
        },
        py::arg("result"), py::arg("bins"), py::arg("maximum_number_of_pairs"), py::arg("random_seed"),
        py::arg("path"));
    // The sequential packer saturating a mixture, its voxels' halves tested on the vector path where
    // the CPU has one, or on the path of CPUs without: (coordinates, radii, placement attempts).
    m.def(
        "saturate_with_halves_path",
        [](bool vector, double edge, bool periodic, const std::vector<double>& radii,
           const std::vector<double>& weights, std::uint64_t seed) {
            // The destructor turns vector halves back on when the lambda exits, including when
            // pack throws, so later calls in the process are not left on the forced path.
            struct Restore {
                ~Restore() { rsapack::allow_vector_halves(true); }
            } restore;
            // This must be set before pack runs, since the packer reads the switch while it
            // saturates.
            rsapack::allow_vector_halves(vector);
            rsapack::PackOptions options;
            options.seed = seed;
            options.saturate = true;
            const rsapack::Packing packing = rsapack::pack(
                Domain{edge, edge, edge, periodic}, rsapack::RadiusDistribution::mixture(radii, weights), options);
            std::vector<double> coordinates;
            for (const auto& p : packing.result.positions) {
                // Flattened as x, y, z per sphere, so coordinates holds three entries for each
                // radius.
                coordinates.insert(coordinates.end(), {p.x, p.y, p.z});
            }
            return std::make_tuple(coordinates, packing.result.radii, packing.placement_attempts);
        },
        py::arg("vector"), py::arg("edge"), py::arg("periodic"), py::arg("radii"), py::arg("weights"), py::arg("seed"));
    // Returns a flat list of 2 * pair_count indices, with each pair's first and second index side
    // by side.
    m.def("draw_index_pairs", &draw_index_pairs, py::arg("particle_count"), py::arg("pair_count"),
          py::arg("random_seed"), py::arg("path"));
}
