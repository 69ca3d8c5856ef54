// Pickling and copying of Domain, Vector3d, Result and Statistics, by value and
// bit for bit.
//
// The reducers go into copyreg's dispatch table instead of onto the classes:
// Result and Statistics keep exactly the members their own modules give them,
// and pickle and copy consult the table before __reduce_ex__, whose protocol 0
// and 1 path calls pybind11's common base constructor and aborts the process.
// The table is keyed by exact type, as pickle and copy look it up.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "huge_pages.hpp"
#include "packfold/domain.hpp"
#include "packfold/result.hpp"
#include "packfold/statistics.hpp"
#include "packfold/vector3d.hpp"

namespace py = pybind11;
using packfold::Domain;
using packfold::Result;
using packfold::Statistics;
using packfold::Vector3d;

namespace {

// What a pickle carries for each type, in the record's field order.
using DomainFields = std::tuple<double, double, double, bool>;
using StatisticsFields = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                    double, double, double, double, double, double, double, double>;
using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using ResultFields = std::tuple<Float64Array, Float64Array, DomainFields, Float64Array, Float64Array>;

DomainFields fields_of(const Domain& d) { return {d.length_x, d.length_y, d.length_z, d.periodic}; }

Domain domain_from(const DomainFields& f) { return Domain{std::get<0>(f), std::get<1>(f), std::get<2>(f), std::get<3>(f)}; }

StatisticsFields fields_of(const Statistics& s) {
    return {s.attempted_insertions,      s.accepted_insertions,        s.rejected_insertions,
            s.consecutive_rejections,    s.sphere_count,               s.packing_fraction_geometry,
            s.packing_fraction_simulator, s.radius_min,                s.radius_max,
            s.radius_mean,               s.radius_median,              s.radius_std,
            s.total_runtime_seconds};
}

Statistics statistics_from(const StatisticsFields& f) {
    return std::apply([](auto... field) { return Statistics{field...}; }, f);
}

// The native value of `object`, an instance of the class registered for T.
// A bare `Cls.__new__(Cls)` instance holds none (pybind11 would allocate raw
// memory for it on first use): it is refused, as is an instance of another class.
template <typename T>
const T& native_value(py::handle object, const char* class_name) {
    const py::detail::type_info* type = py::detail::get_type_info(typeid(T));
    if (type == nullptr || !PyObject_TypeCheck(object.ptr(), type->type)) {
        throw py::type_error(std::string("Expected a ") + class_name + " object.");
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    const py::detail::value_and_holder value = instance->get_value_and_holder(type);
    // Owned values are complete once their holder exists; references handed
    // out by native code (Result.domain) own nothing and are complete too.
    if (value.value_ptr() == nullptr || (instance->owned && !value.holder_constructed())) {
        throw py::type_error(std::string("This ") + class_name +
                             " was never initialised, so it cannot be pickled or copied.");
    }
    return *static_cast<const T*>(value.value_ptr());
}

py::array_t<double> copy_to_array(const std::vector<double>& values) {
    return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

std::vector<double> copy_from_array(const Float64Array& array) {
    const auto count = static_cast<std::size_t>(array.size());
    return std::vector<double>(array.data(), array.data() + count);
}

py::array_t<double> positions_array(const std::vector<Vector3d>& positions) {
    py::array_t<double> array({static_cast<py::ssize_t>(positions.size()), py::ssize_t{3}});
    if (!positions.empty()) {
        std::memcpy(array.mutable_data(), positions.data(), positions.size() * sizeof(Vector3d));
    }
    return array;
}

Result result_from(const ResultFields& fields) {
    const auto& [positions, radii, domain, centers, values] = fields;
    if (positions.ndim() != 2 || positions.shape(1) != 3 || radii.ndim() != 1 || centers.ndim() != 1 ||
        values.ndim() != 1 || centers.size() != values.size()) {
        throw std::invalid_argument(
            "A pickled Result needs positions of shape (N, 3), one-dimensional radii, and bin centres and "
            "values of one length.");
    }
    const auto count = static_cast<std::size_t>(positions.shape(0));
    std::vector<Vector3d> points;
    // Advised before the copy touches it, as for a Result built from an array.
    points.reserve(count);
    packfold::detail::advise_huge_pages(points.data(), count * sizeof(Vector3d));
    points.resize(count);
    if (count != 0) {
        std::memcpy(points.data(), positions.data(), count * sizeof(Vector3d));
    }
    Result result(std::move(points), copy_from_array(radii), domain_from(domain));
    result.pair_correlation_centers = copy_from_array(centers);
    result.pair_correlation_values = copy_from_array(values);
    return result;
}

// Adds `native` to the module as `name`, wrapped in a plain Python function:
// pickle stores a reconstructor by its module and name, and pybind11's own
// function objects pickle as an eval() expression, which restricted
// unpicklers rightly refuse.
py::object add_reconstructor(py::module_& m, const char* name, py::cpp_function native) {
    py::dict scope;
    scope["__name__"] = m.attr("__name__");
    scope["__builtins__"] = py::module_::import("builtins");
    scope["_native"] = std::move(native);
    py::exec(std::string("def ") + name + "(*fields):\n    return _native(fields)\n", scope);
    py::object function = scope[name];
    m.add_object(name, function);
    return function;
}

}  // namespace

void register_pickling(py::module_& m) {
    py::object rebuild_domain = add_reconstructor(
        m, "_rebuild_domain", py::cpp_function([](const DomainFields& fields) { return domain_from(fields); }));
    py::object rebuild_statistics = add_reconstructor(
        m, "_rebuild_statistics",
        py::cpp_function([](const StatisticsFields& fields) { return statistics_from(fields); }));
    py::object rebuild_result = add_reconstructor(
        m, "_rebuild_result", py::cpp_function([](const ResultFields& fields) { return result_from(fields); }));

    py::object vector_class = m.attr("Vector3d");
    py::object domain_class = m.attr("Domain");
    py::object result_class = py::module_::import("pairfold").attr("Result");
    py::object statistics_class = py::module_::import("tallyfold").attr("Statistics");

    // Vector3d's constructor takes every double, so its pickles name the class.
    auto reduce_vector = [vector_class](py::handle object) {
        const Vector3d& v = native_value<Vector3d>(object, "Vector3d");
        return py::make_tuple(vector_class, py::make_tuple(v.x, v.y, v.z));
    };
    // Domain's constructor refuses boxes that native code may still hand out
    // (a non-finite edge), so Domain is rebuilt natively, like the others.
    auto reduce_domain = [rebuild_domain](py::handle object) {
        return py::make_tuple(rebuild_domain, fields_of(native_value<Domain>(object, "Domain")));
    };
    auto reduce_statistics = [rebuild_statistics](py::handle object) {
        return py::make_tuple(rebuild_statistics, fields_of(native_value<Statistics>(object, "Statistics")));
    };
    auto reduce_result = [rebuild_result](py::handle object) {
        const Result& r = native_value<Result>(object, "Result");
        return py::make_tuple(rebuild_result,
                              py::make_tuple(positions_array(r.positions), copy_to_array(r.radii), fields_of(r.domain),
                                             copy_to_array(r.pair_correlation_centers),
                                             copy_to_array(r.pair_correlation_values)));
    };

    // Replaces the refusal that pairfold and tallyfold register for the time
    // before rsapack is imported.
    py::object pickle = py::module_::import("copyreg").attr("pickle");
    pickle(vector_class, py::cpp_function(reduce_vector));
    pickle(domain_class, py::cpp_function(reduce_domain));
    pickle(statistics_class, py::cpp_function(reduce_statistics));
    pickle(result_class, py::cpp_function(reduce_result));
}
