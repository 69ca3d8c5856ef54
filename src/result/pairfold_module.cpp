// Python module `pairfold`: the Result class. Domain and Vector3d are
// converted through the registration a sibling module (rsapack) makes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "packfold/result.hpp"

namespace py = pybind11;
using packfold::Domain;
using packfold::Result;
using packfold::Vector3d;

namespace {

py::array_t<double> copy_to_array(const std::vector<double>& values) {
    return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

py::array_t<double> positions_array(const Result& result) {
    const auto count = static_cast<py::ssize_t>(result.positions.size());
    py::array_t<double> array({count, py::ssize_t{3}});
    auto rows = array.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < count; ++i) {
        const Vector3d& p = result.positions[static_cast<std::size_t>(i)];
        rows(i, 0) = p.x;
        rows(i, 1) = p.y;
        rows(i, 2) = p.z;
    }
    return array;
}

}  // namespace

PYBIND11_MODULE(pairfold, m) {
    py::class_<Result>(m, "Result")
        .def(py::init<std::vector<Vector3d>, std::vector<double>, Domain>(),
             py::arg("positions"), py::arg("radii"), py::arg("domain"))
        .def(py::init<std::vector<std::vector<double>>, std::vector<double>, Domain>(),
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
        .def("compute_pair_correlation_function", &Result::compute_pair_correlation_function,
             py::arg("bins") = 90, py::arg("maximum_number_of_pairs") = 250000, py::arg("random_seed") = 0,
             "Compute the pair correlation function and store the result internally");
}
