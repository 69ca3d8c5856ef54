// Python module `tallyfold`: the Statistics class. It binds no constructor;
// values come from native code (the packer) through pybind11's registry.
#include <pybind11/pybind11.h>

#include "../pickling_fallback.hpp"
#include "packfold/statistics.hpp"

namespace py = pybind11;
using packfold::Statistics;

// No sub-interpreter support: declared explicitly rather than left to the default.
PYBIND11_MODULE(tallyfold, m, py::multiple_interpreters::not_supported()) {
    py::class_<Statistics> statistics_class(m, "Statistics");
    packfold::bindings::refuse_pickling_until_rsapack(statistics_class, "Statistics");
    statistics_class
        .def_readonly("attempted_insertions", &Statistics::attempted_insertions)
        .def_readonly("accepted_insertions", &Statistics::accepted_insertions)
        .def_readonly("rejected_insertions", &Statistics::rejected_insertions)
        .def_readonly("consecutive_rejections", &Statistics::consecutive_rejections)
        .def_readonly("sphere_count", &Statistics::sphere_count)
        .def_readonly("packing_fraction_geometry", &Statistics::packing_fraction_geometry)
        .def_readonly("packing_fraction_simulator", &Statistics::packing_fraction_simulator)
        .def_readonly("radius_min", &Statistics::radius_min)
        .def_readonly("radius_max", &Statistics::radius_max)
        .def_readonly("radius_mean", &Statistics::radius_mean)
        .def_readonly("radius_median", &Statistics::radius_median)
        .def_readonly("radius_std", &Statistics::radius_std)
        .def_readonly("total_runtime_seconds", &Statistics::total_runtime_seconds)
        .def("print", &Statistics::print);
}
