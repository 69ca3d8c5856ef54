// Test-only module `packfold_sibling`: returns native Statistics and Result
// values by value, as the package's simulator does. It registers no class of
// its own, so the values surface as the classes that tallyfold and pairfold
// registered, or fail to convert when those modules are not imported.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "packfold/domain.hpp"
#include "packfold/result.hpp"
#include "packfold/statistics.hpp"
#include "pair_correlation_paths.hpp"

namespace py = pybind11;
using packfold::Domain;
using packfold::KernelPath;
using packfold::Result;
using packfold::Statistics;

namespace {

// The estimator's sampling paths by name, so that tests can run each one.
const std::pair<const char*, KernelPath> kernel_paths[] = {
    {"scalar", KernelPath::scalar}, {"sse2", KernelPath::sse2}, {"avx2", KernelPath::avx2},
    {"avx512", KernelPath::avx512}};

KernelPath kernel_path_named(const std::string& name) {
    for (const auto& [path_name, path] : kernel_paths) {
        if (name == path_name) {
            return path;
        }
    }
    throw std::invalid_argument("Unknown kernel path: " + name + ".");
}

}  // namespace

PYBIND11_MODULE(packfold_sibling, m) {
    m.def(
        "make_statistics",
        [](std::uint64_t attempted_insertions, std::uint64_t accepted_insertions,
           std::uint64_t rejected_insertions, std::uint64_t consecutive_rejections, std::uint64_t sphere_count,
           double packing_fraction_geometry, double packing_fraction_simulator, double radius_min,
           double radius_max, double radius_mean, double radius_median, double radius_std,
           double total_runtime_seconds) {
            return Statistics{attempted_insertions,      accepted_insertions,        rejected_insertions,
                              consecutive_rejections,    sphere_count,               packing_fraction_geometry,
                              packing_fraction_simulator, radius_min,                radius_max,
                              radius_mean,               radius_median,              radius_std,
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
        std::vector<std::string> names;
        for (const auto& [name, path] : kernel_paths) {
            if (packfold::kernel_path_available(path)) {
                names.emplace_back(name);
            }
        }
        return names;
    });
    m.def(
        "compute_pair_correlation_with",
        [](Result& result, std::uint64_t bins, std::uint64_t maximum_number_of_pairs, std::uint64_t random_seed,
           const std::string& path) {
            packfold::compute_pair_correlation_with(result, bins, maximum_number_of_pairs, random_seed,
                                                    kernel_path_named(path));
        },
        py::arg("result"), py::arg("bins"), py::arg("maximum_number_of_pairs"), py::arg("random_seed"),
        py::arg("path"));
    m.def(
        "draw_index_pairs",
        [](std::uint64_t particle_count, std::uint64_t pair_count, std::uint64_t random_seed,
           const std::string& path) {
            return packfold::draw_index_pairs(particle_count, pair_count, random_seed, kernel_path_named(path));
        },
        py::arg("particle_count"), py::arg("pair_count"), py::arg("random_seed"), py::arg("path"));
}
