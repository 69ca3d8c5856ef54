// Domain and Vector3d: immutable value types shared with pairfold through
// pybind11's process-wide registry.
#include <cmath>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "packfold/domain.hpp"
#include "packfold/vector3d.hpp"

namespace py = pybind11;
using packfold::Domain;
using packfold::Vector3d;

namespace {

// Builds a temporary Python float for each call, so the text matches Python's own repr exactly,
// e.g. 0.1 gives "0.1" and 1e200 gives "1e+200".
std::string format_double(double value) {
    // Python's repr of a float: shortest text that reads back exactly.
    return py::repr(py::float_(value)).cast<std::string>();
}

}  // namespace

// Registers both value types on `m` with read-only fields only, so Python code cannot alter an
// instance. Each class's __eq__ and __hash__ use the same fields, which keeps equal objects
// hashing alike.
void register_geometry(py::module_& m) {
    py::class_<Vector3d>(m, "Vector3d", "A point or displacement in space.")
        .def(py::init([](double x, double y, double z) { return Vector3d{x, y, z}; }), py::arg("x"),
             py::arg("y"), py::arg("z"))
        .def_readonly("x", &Vector3d::x)
        .def_readonly("y", &Vector3d::y)
        .def_readonly("z", &Vector3d::z)
        .def("__eq__",
             [](const Vector3d& a, const Vector3d& b) { return a.x == b.x && a.y == b.y && a.z == b.z; },
             py::is_operator())
        .def("__hash__", [](const Vector3d& v) { return py::hash(py::make_tuple(v.x, v.y, v.z)); })
        .def("__repr__", [](const Vector3d& v) {
            // The repr reads like a constructor call, e.g. Vector3d(x=1.0, y=0.5, z=-2.0).
            return "Vector3d(x=" + format_double(v.x) + ", y=" + format_double(v.y) + ", z=" +
                   format_double(v.z) + ")";
        });

    py::class_<Domain>(m, "Domain", "Simulation box; periodic=True wraps all three directions.")
        .def(py::init([](double length_x, double length_y, double length_z, bool periodic) {
                 // The box is built first so that the same edge check used by native code can
                 // judge it.
                 const Domain domain{length_x, length_y, length_z, periodic};
                 // A NaN, infinite or negative edge fails the check, while an edge of exactly 0
                 // passes.
                 if (!packfold::has_valid_edges(domain)) {
                     // pybind11 turns std::invalid_argument into a Python ValueError.
                     throw std::invalid_argument("Domain edge lengths must be finite and non-negative.");
                 }
                 return domain;
             }),
             py::arg("length_x"), py::arg("length_y"), py::arg("length_z"), py::arg("periodic"))
        .def_readonly("length_x", &Domain::length_x)
        .def_readonly("length_y", &Domain::length_y)
        .def_readonly("length_z", &Domain::length_z)
        .def_readonly("periodic", &Domain::periodic)
        .def_property_readonly(
            "volume", [](const Domain& d) { return packfold::volume(d); },
            "Box volume, length_x * length_y * length_z.")
        .def("__eq__",
             [](const Domain& a, const Domain& b) {
                 // Compares the edges with double ==, so an edge of -0.0 equals an edge of 0.0.
                 return a.length_x == b.length_x && a.length_y == b.length_y && a.length_z == b.length_z &&
                        a.periodic == b.periodic;
             },
             py::is_operator())
        .def("__hash__",
             [](const Domain& d) { return py::hash(py::make_tuple(d.length_x, d.length_y, d.length_z, d.periodic)); })
        .def("__repr__", [](const Domain& d) {
            // periodic is printed as True or False, so the repr evaluates back to an equal Domain.
            return "Domain(length_x=" + format_double(d.length_x) + ", length_y=" + format_double(d.length_y) +
                   ", length_z=" + format_double(d.length_z) + ", periodic=" + (d.periodic ? "True" : "False") +
                   ")";
        });
}
