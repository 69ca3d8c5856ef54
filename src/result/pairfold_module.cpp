// Python module `pairfold`: the Result class. Domain and Vector3d are
// converted through the registration a sibling module (rsapack) makes.
#include <cstring>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "array_arguments.hpp"
#include "constructed_instances.hpp"
#include "packfold/result.hpp"
#include "pickling_fallback.hpp"
#include "pybind11_internals.hpp"

namespace py = pybind11;

using packfold::Domain;
using packfold::Result;
using packfold::Vector3d;
using packfold::bindings::PointsArgument;
using packfold::bindings::PositionRowsArgument;
using packfold::bindings::RadiiArgument;

namespace {

// The array is built from a size and a data pointer without an owning base, so pybind11 copies the
// values: each read of a property gives a fresh NumPy array, and writing to it leaves the Result
// unchanged.
py::array_t<double> copy_to_array(const std::vector<double>& values) {
    return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

// The positions are stored exactly as a C-order (N, 3) float64 array: one copy.
py::array_t<double> positions_array(const Result& result) {
    const std::size_t count = result.positions.size();
    // Allocates the (N, 3) float64 array first; a single memcpy then fills it row by row.
    py::array_t<double> array({static_cast<py::ssize_t>(count), py::ssize_t{3}});
    // An empty Result skips the memcpy, since the vector's data pointer may be null when it holds
    // nothing.
    if (count != 0) {
        std::memcpy(array.mutable_data(), result.positions.data(), count * sizeof(Vector3d));
    }
    return array;
}

}  // namespace

PACKFOLD_MODULE(pairfold, m) {
    py::class_<Result> result_class(m, "Result");
    packfold::bindings::refuse_pickling_until_rsapack(result_class, "Result");
    result_class
        .def(py::init([](PointsArgument positions, RadiiArgument radii, Domain domain) {
                 radii.refusal.raise_if_any();
                 return Result(std::move(positions.points), std::move(radii.values), domain);
             }),
             py::arg("positions"), py::arg("radii"), py::arg("domain"))
        .def(py::init([](PositionRowsArgument positions, RadiiArgument radii, Domain domain) {
                 positions.refusal.raise_if_any();
                 radii.refusal.raise_if_any();
                 // Array input already holds Vector3d points; the list-of-rows input goes through
                 // the constructor that checks every row has three values.
                 if (positions.from_array) {
                     return Result(std::move(positions.points), std::move(radii.values), domain);
                 }
                 return Result(std::move(positions.rows), std::move(radii.values), domain);
             }),
             py::arg("positions"), py::arg("radii"), py::arg("domain"))
        .def_property_readonly("positions", &positions_array, py::return_value_policy::reference_internal,
                               "Particle positions as a NumPy array of shape (N, 3)")
        .def_property_readonly(
            "radii", [](const Result& r) { return copy_to_array(r.radii); },
            py::return_value_policy::reference_internal, "Particle radii as a NumPy array of shape (N)")
        .def_property_readonly(
            "domain_box", [](const Result& r) -> const Domain& { return r.domain; },
            py::return_value_policy::reference_internal, "Simulation domain box object")
        .def_property_readonly(
            "pair_correlation_centers", [](const Result& r) { return copy_to_array(r.pair_correlation_centers); },
            py::return_value_policy::reference_internal, "Bin centers for the pair correlation function")
        .def_property_readonly(
            "pair_correlation_values", [](const Result& r) { return copy_to_array(r.pair_correlation_values); },
            py::return_value_policy::reference_internal, "Pair correlation values g(r)")
        .def_readonly("domain", &Result::domain, py::return_value_policy::reference_internal,
                      "Simulation domain box object")
        .def("compute_pair_correlation_function", &Result::compute_pair_correlation_function, py::arg("bins") = 90,
             py::arg("maximum_number_of_pairs") = 250000, py::arg("random_seed") = 0,
             "Compute the pair correlation function and store the result internally")
        .def("__repr__", py::overload_cast<const Result&>(&packfold::summary_line));
}
