// Test-only module `packfold_sibling`: returns native Statistics and Result
// values by value, as the package's simulator does. It registers no class of
// its own, so the values surface as the classes that tallyfold and pairfold
// registered, or fail to convert when those modules are not imported.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "packfold/domain.hpp"
#include "packfold/result.hpp"
#include "packfold/statistics.hpp"

namespace py = pybind11;
using packfold::Domain;
using packfold::Result;
using packfold::Statistics;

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
}
