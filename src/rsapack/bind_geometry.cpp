// Domain and Vector3d: immutable value types shared with pairfold through
// pybind11's process-wide registry.
#include <cmath>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "packfold/domain.hpp"
#include "packfold/vector3d.hpp"
#include "pybind11_internals.hpp"
#include "wrap.hpp"

namespace py = pybind11;
using packfold::Domain;
using packfold::Vector3d;

namespace {

std::string format_double(double value) {
    // Python's repr of a float: shortest text that reads back exactly.
    return py::repr(py::float_(value)).cast<std::string>();
}

// Python hashes a NaN float by the identity of the float object, and every
// read of a coordinate makes a new one, so a vector holding a NaN would hash
// differently on every call and get lost in sets and dicts. All NaNs hash
// alike here, as 0.0 does (NaN's hash before Python 3.10). -0.0 and 0.0, which
// compare equal, already hash alike.
py::ssize_t hash_vector(const Vector3d& v) {
    const auto coordinate = [](double value) { return py::float_(std::isnan(value) ? 0.0 : value); };
    return py::hash(py::make_tuple(coordinate(v.x), coordinate(v.y), coordinate(v.z)));
}

// Points as C-order float64 data, converted (and copied) by NumPy if needed;
// aligned too, since the data are read as doubles.
using PointsArray =
    py::array_t<double, py::array::c_style | py::array::forcecast | packfold::bindings::numpy_aligned_flag>;

py::array_t<double> wrap_points(const Domain& domain, const PointsArray& points) {
    if (points.ndim() != 2 || points.shape(1) != 3) {
        throw std::invalid_argument("Points to wrap must form an (N, 3) array of x, y, z coordinates.");
    }
    py::array_t<double> wrapped({points.shape(0), py::ssize_t{3}});
    rsapack::wrap_into_box(domain, points.data(), wrapped.mutable_data(), static_cast<std::size_t>(points.shape(0)));
    return wrapped;
}

constexpr const char* wrap_doc = R"doc(The points moved into the periodic box, as a new float64 array of shape (N, 3).

points: an (N, 3) array or any sequence of (x, y, z) triples. Each coordinate is
moved by a whole number of edge lengths into [0, L) along its axis (exactly:
fmod, then one added length; a tiny negative value whose image would round to L
gives 0.0). pairfold's g(r) shifts a distance by at most one box length, so
unwrapped positions must be wrapped before building a Result.

Raises ValueError for a closed box (it has no images to wrap into), a zero edge
length, points that are not of shape (N, 3), or coordinates that are not finite.)doc";

}  // namespace

void register_geometry(py::module_& m) {
    py::class_<Vector3d>(m, "Vector3d", "A point or displacement in space.")
        .def(py::init([](double x, double y, double z) { return Vector3d{x, y, z}; }), py::arg("x"), py::arg("y"),
             py::arg("z"))
        .def_readonly("x", &Vector3d::x)
        .def_readonly("y", &Vector3d::y)
        .def_readonly("z", &Vector3d::z)
        .def(
            "__eq__", [](const Vector3d& a, const Vector3d& b) { return a.x == b.x && a.y == b.y && a.z == b.z; },
            py::is_operator())
        .def("__hash__", &hash_vector)
        .def("__repr__", [](const Vector3d& v) {
            return "Vector3d(x=" + format_double(v.x) + ", y=" + format_double(v.y) + ", z=" + format_double(v.z) + ")";
        });

    py::class_<Domain>(m, "Domain", "Simulation box; periodic=True wraps all three directions.")
        .def(py::init([](double length_x, double length_y, double length_z, bool periodic) {
                 const Domain domain{length_x, length_y, length_z, periodic};
                 packfold::check_edges(domain);
                 return domain;
             }),
             py::arg("length_x"), py::arg("length_y"), py::arg("length_z"), py::arg("periodic") = true)
        .def_readonly("length_x", &Domain::length_x)
        .def_readonly("length_y", &Domain::length_y)
        .def_readonly("length_z", &Domain::length_z)
        .def_readonly("periodic", &Domain::periodic)
        .def_property_readonly(
            "volume", [](const Domain& d) { return packfold::volume(d); },
            "Box volume, length_x * length_y * length_z.")
        .def("wrap", &wrap_points, py::arg("points"), wrap_doc)
        .def(
            "__eq__",
            [](const Domain& a, const Domain& b) {
                return a.length_x == b.length_x && a.length_y == b.length_y && a.length_z == b.length_z &&
                       a.periodic == b.periodic;
            },
            py::is_operator())
        // Edges are finite (checked above), so no NaN reaches this hash.
        .def("__hash__",
             [](const Domain& d) { return py::hash(py::make_tuple(d.length_x, d.length_y, d.length_z, d.periodic)); })
        .def("__repr__", [](const Domain& d) {
            return "Domain(length_x=" + format_double(d.length_x) + ", length_y=" + format_double(d.length_y) +
                   ", length_z=" + format_double(d.length_z) + ", periodic=" + (d.periodic ? "True" : "False") + ")";
        });
}
