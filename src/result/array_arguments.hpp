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

#include <cstddef>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "constructed_instances.hpp"
#include "huge_pages.hpp"
#include "packfold/vector3d.hpp"

namespace packfold::bindings {

// Argument `positions` of the constructor from points.
struct PointsArgument {
    std::vector<Vector3d> points;
};

// Argument `radii`.
struct RadiiArgument {
    std::vector<double> values;
};

// Argument `positions` of the coordinate-triple constructor: either points
// copied from an (N, 3) array, or the generic conversion's entries, whose
// lengths the constructor still checks.
struct PositionRowsArgument {
    bool from_array = false;
    std::vector<Vector3d> points;
    std::vector<std::vector<double>> rows;
};

// The aligned C-order float64 data of `src` if it is an exact ndarray of `ndim`
// dimensions (the last of length `columns` when ndim is 2), else nullptr.
// Never imports NumPy: an ndarray cannot exist before NumPy is loaded.
inline const double* float64_array_data(pybind11::handle src, int ndim, pybind11::ssize_t columns, std::size_t& rows) {
    namespace py = pybind11;
    if (std::strcmp(Py_TYPE(src.ptr())->tp_name, "numpy.ndarray") != 0) {
        return nullptr;
    }
    py::object numpy = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy").ptr()));
    if (!numpy) {
        PyErr_Clear();
        return nullptr;
    }
    const py::detail::npy_api* api = nullptr;
    try {
        api = &py::detail::npy_api::get();
    } catch (py::error_already_set&) {
        return nullptr;
    }
    if (Py_TYPE(src.ptr()) != api->PyArray_Type_) {
        return nullptr;  // a subclass, or a stranger with the same name
    }
    const auto* array = py::detail::array_proxy(src.ptr());
    const auto* descriptor = py::detail::array_descriptor_proxy(array->descr);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    constexpr char native_order = '>';
#else
    constexpr char native_order = '<';
#endif
    const bool native_float64 = descriptor->type_num == py::detail::npy_api::NPY_DOUBLE_ &&
                                (descriptor->byteorder == '=' || descriptor->byteorder == native_order);
    // The copy reads the data as doubles, which an unaligned buffer (a view at
    // an odd byte offset, say) does not hold.
    constexpr int aligned_c_order =
        py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if (!native_float64 || array->nd != ndim || (array->flags & aligned_c_order) != aligned_c_order ||
        (ndim == 2 && array->dimensions[1] != columns)) {
        return nullptr;
    }
    rows = static_cast<std::size_t>(array->dimensions[0]);
    return reinterpret_cast<const double*>(array->data);
}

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
        if (packfold::bindings::is_one_shot_iterator(src)) {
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
