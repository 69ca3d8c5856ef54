#pragma once
// Constructor arguments of pairfold.Result that take a NumPy float64 array in
// one copy instead of pybind11's element-by-element sequence conversion.
//
// Only exact numpy.ndarray instances with aligned, native-endian float64 data
// in C order and the expected shape ((N, 3) positions, 1-D radii) take the
// copy.
// pybind11's sequence conversion accepts such arrays in the first overload
// pass too (numpy.float64 is a float subclass) and yields the same values, so
// nothing observable changes; every other object goes through that generic
// conversion itself. The casters carry the generic casters' names, so the
// rendered signatures and TypeError texts are unchanged as well.
//
// Before that conversion, complex numbers and arrays of the wrong number of
// dimensions are refused with a sentence of their own: pybind11 would drop
// the imaginary parts with a ComplexWarning, and NumPy 1 turns a (N, 3, 1)
// array's elements into numbers with only a DeprecationWarning.

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "constructed_instances.hpp"
#include "huge_pages.hpp"
#include "packfold/vector3d.hpp"
#include "pybind11_internals.hpp"

namespace packfold::bindings {

// Why an argument is refused after all: set while pybind11 converts the
// arguments, raised by the constructor once all of them have converted, so
// that a call that fits no overload still gets pybind11's TypeError.
struct Refusal {
    enum class Kind { none, type_error, value_error };
    Kind kind = Kind::none;
    std::string message;

    void raise_if_any() const {
        if (kind == Kind::type_error) {
            throw pybind11::type_error(message);
        }
        if (kind == Kind::value_error) {
            throw pybind11::value_error(message);
        }
    }
};

// Argument `positions` of the constructor from points.
struct PointsArgument {
    std::vector<Vector3d> points;
};

// Argument `radii`.
struct RadiiArgument {
    std::vector<double> values;
    Refusal refusal;
};

// Argument `positions` of the coordinate-triple constructor: either points
// copied from an (N, 3) array, or the generic conversion's entries, whose
// lengths the constructor still checks.
struct PositionRowsArgument {
    bool from_array = false;
    std::vector<Vector3d> points;
    std::vector<std::vector<double>> rows;
    Refusal refusal;
};

// The rows of a C-order (N, 3) float64 buffer as points, for copying them
// into a vector without first filling it.
struct RowIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = Vector3d;
    using difference_type = std::ptrdiff_t;
    using pointer = const Vector3d*;
    using reference = Vector3d;

    const double* row;

    Vector3d operator*() const { return Vector3d{row[0], row[1], row[2]}; }
    RowIterator& operator++() {
        row += 3;
        return *this;
    }
    RowIterator operator++(int) {
        RowIterator old = *this;
        row += 3;
        return old;
    }
    friend bool operator==(RowIterator a, RowIterator b) { return a.row == b.row; }
    friend bool operator!=(RowIterator a, RowIterator b) { return a.row != b.row; }
};

// What an argument holds: its name and the number of dimensions of its
// numbers ((N, 3) positions: 2, (N,) radii: 1).
struct ArgumentForm {
    const char* name;
    int dimensions;
    const char* shape;
};

inline constexpr ArgumentForm positions_form{"positions", 2, "(N, 3)"};
inline constexpr ArgumentForm radii_form{"radii", 1, "(N,)"};

// NumPy's ndarray and complexfloating types, when NumPy is loaded (no NumPy
// object exists before that, so there is nothing to look for).
struct NumpyTypes {
    pybind11::object ndarray;
    pybind11::object complexfloating;

    static NumpyTypes if_loaded() {
        namespace py = pybind11;
        NumpyTypes types;
        py::object numpy = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy").ptr()));
        if (!numpy) {
            PyErr_Clear();
            return types;
        }
        try {
            types.ndarray = numpy.attr("ndarray");
            types.complexfloating = numpy.attr("complexfloating");
        } catch (py::error_already_set&) {
            return NumpyTypes{};  // a NumPy still being imported
        }
        return types;
    }

    bool loaded() const { return static_cast<bool>(ndarray); }
};

inline bool is_instance(pybind11::handle item, const pybind11::object& type) {
    const int found = PyObject_IsInstance(item.ptr(), type.ptr());
    if (found < 0) {
        throw pybind11::error_already_set();
    }
    return found != 0;
}

// Walks `item`, found at `depth` levels into the argument (in entry `entry`),
// for what pybind11's conversion of numbers would take with only a warning,
// or take apart number by number: complex values, whose imaginary part it
// would drop, and arrays of more or fewer dimensions than the argument has
// left at that depth. Anything else is left to that conversion.
inline Refusal complex_or_misshapen_at(pybind11::handle item, const ArgumentForm& form, int depth,
                                       pybind11::ssize_t entry, const NumpyTypes& numpy) {
    namespace py = pybind11;
    if (PyFloat_Check(item.ptr()) || PyLong_Check(item.ptr())) {
        return {};
    }
    const Refusal complex{Refusal::Kind::type_error,
                          std::string(form.name) + " must hold real numbers, not complex ones."};
    if (PyComplex_Check(item.ptr()) || (numpy.loaded() && is_instance(item, numpy.complexfloating))) {
        return complex;
    }
    if (numpy.loaded() && is_instance(item, numpy.ndarray)) {
        const std::string kind = py::str(item.attr("dtype").attr("kind")).cast<std::string>();
        if (kind == "c") {
            return complex;
        }
        const auto dimensions = item.attr("ndim").cast<int>();
        // An empty one-dimensional array stands for no positions, as an empty list does.
        const bool no_entries = depth == 0 && dimensions == 1 && item.attr("size").cast<py::ssize_t>() == 0;
        if (dimensions != form.dimensions - depth && !no_entries) {
            const std::string shape = py::repr(item.attr("shape")).cast<std::string>();
            std::string text = std::string(form.name) + " must have shape " + form.shape;
            if (depth == 0) {
                text += ", not " + shape + ".";
            } else {
                text += ", but entry " + std::to_string(entry) + (depth == 1 ? " is" : " holds") +
                        " an array of shape " + shape + ".";
            }
            return {Refusal::Kind::value_error, text};
        }
        // The elements of an array of numbers are numbers of its own type.
        if (kind != "O") {
            return {};
        }
    } else if (!PyList_Check(item.ptr()) && !PyTuple_Check(item.ptr())) {
        return {};
    }
    if (depth == form.dimensions) {
        return {};
    }
    py::ssize_t index = 0;
    for (py::handle child : py::reinterpret_borrow<py::iterable>(item)) {
        Refusal refusal = complex_or_misshapen_at(child, form, depth + 1, depth == 0 ? index : entry, numpy);
        if (refusal.kind != Refusal::Kind::none) {
            return refusal;
        }
        ++index;
    }
    return {};
}

// Complex numbers (TypeError) and arrays of another shape than the
// argument's (ValueError), refused with one sentence and the same under
// every NumPy version, where pybind11's conversion would warn, or refuse with
// its list of signatures.
inline Refusal complex_or_misshapen(pybind11::handle src, const ArgumentForm& form) {
    return complex_or_misshapen_at(src, form, 0, 0, NumpyTypes::if_loaded());
}

// A NumPy array that is no one-dimensional array of objects holds no
// Vector3d list (and, with no dimensions, would make the generic conversion
// fail on its length): it is for the other constructor.
inline bool holds_no_vectors(pybind11::handle src) {
    const NumpyTypes numpy = NumpyTypes::if_loaded();
    return numpy.loaded() && is_instance(src, numpy.ndarray) &&
           (src.attr("ndim").cast<int>() != 1 ||
            pybind11::str(src.attr("dtype").attr("kind")).cast<std::string>() != "O");
}

// Both constructors take `positions`, and pybind11 tries them in turn. A
// one-shot iterator (generator, map, zip) would be used up by the first
// attempt and reach the second one empty, which silently builds a Result
// without particles; `positions` therefore has to be re-iterable.
inline bool is_one_shot_iterator(pybind11::handle src) { return PyIter_Check(src.ptr()) != 0; }

}  // namespace packfold::bindings

namespace pybind11::detail {

template <>
struct type_caster<packfold::bindings::PointsArgument> {
    PYBIND11_TYPE_CASTER(packfold::bindings::PointsArgument, make_caster<std::vector<packfold::Vector3d>>::name);

    bool load(handle src, bool convert) {
        if (packfold::bindings::is_one_shot_iterator(src) || packfold::bindings::holds_no_vectors(src)) {
            return false;
        }
        make_caster<std::vector<packfold::Vector3d>> generic;
        if (!generic.load(src, convert)) {
            return false;
        }
        value.points = cast_op<std::vector<packfold::Vector3d>&&>(std::move(generic));
        return true;
    }
};

template <>
struct type_caster<packfold::bindings::RadiiArgument> {
    PYBIND11_TYPE_CASTER(packfold::bindings::RadiiArgument, make_caster<std::vector<double>>::name);

    bool load(handle src, bool convert) {
        std::size_t count = 0;
        if (const double* data = packfold::bindings::float64_array_data(src, 1, 0, count)) {
            value.values.resize(count);
            if (count != 0) {
                std::memcpy(value.values.data(), data, count * sizeof(double));
            }
            return true;
        }
        value.refusal = packfold::bindings::complex_or_misshapen(src, packfold::bindings::radii_form);
        if (value.refusal.kind != packfold::bindings::Refusal::Kind::none) {
            return true;
        }
        make_caster<std::vector<double>> generic;
        if (!generic.load(src, convert)) {
            return false;
        }
        value.values = cast_op<std::vector<double>&&>(std::move(generic));
        return true;
    }
};

template <>
struct type_caster<packfold::bindings::PositionRowsArgument> {
    PYBIND11_TYPE_CASTER(packfold::bindings::PositionRowsArgument, make_caster<std::vector<std::vector<double>>>::name);

    bool load(handle src, bool convert) {
        std::size_t count = 0;
        if (const double* data = packfold::bindings::float64_array_data(src, 2, 3, count)) {
            value.from_array = true;
            // Reserved and advised before anything is written, so that the copy
            // itself is the first touch and may fault in huge pages.
            value.points.reserve(count);
            packfold::detail::advise_huge_pages(value.points.data(), count * sizeof(packfold::Vector3d));
            value.points.insert(value.points.end(), packfold::bindings::RowIterator{data},
                                packfold::bindings::RowIterator{data + 3 * count});
            return true;
        }
        if (packfold::bindings::is_one_shot_iterator(src)) {
            return false;
        }
        value.refusal = packfold::bindings::complex_or_misshapen(src, packfold::bindings::positions_form);
        if (value.refusal.kind != packfold::bindings::Refusal::Kind::none) {
            return true;
        }
        make_caster<std::vector<std::vector<double>>> generic;
        if (!generic.load(src, convert)) {
            return false;
        }
        value.from_array = false;
        value.rows = cast_op<std::vector<std::vector<double>>&&>(std::move(generic));
        return true;
    }
};

}  // namespace pybind11::detail
