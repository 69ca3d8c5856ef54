// Pickling and copying of Domain, Vector3d, Result and Statistics, by value and
// bit for bit.
//
// The reducers go into copyreg's dispatch table instead of onto the classes:
// Result and Statistics keep exactly the members their own modules give them,
// and pickle and copy consult the table before __reduce_ex__, whose protocol 0
// and 1 path calls pybind11's common base constructor and aborts the process.
// The table is keyed by exact type, as pickle and copy look it up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "huge_pages.hpp"
#include "packfold/domain.hpp"
#include "packfold/result.hpp"
#include "packfold/statistics.hpp"
#include "packfold/vector3d.hpp"
#include "pybind11_internals.hpp"

namespace py = pybind11;
using packfold::Domain;
using packfold::Result;
using packfold::Statistics;
using packfold::Vector3d;

namespace {

// What a pickle carries for each type, in the record's field order.
using DomainFields = std::tuple<double, double, double, bool>;
// The four arrays travel as little-endian doubles in bytes objects: no NumPy
// is imported to pickle or unpickle a Result, and the pickles do not depend on
// NumPy's pickle format, which changed between NumPy 1 and 2.
using ResultFields = std::tuple<py::bytes, py::bytes, DomainFields, py::bytes, py::bytes>;

DomainFields fields_of(const Domain& d) { return {d.length_x, d.length_y, d.length_z, d.periodic}; }

Domain domain_from(const DomainFields& f) {
    return Domain{std::get<0>(f), std::get<1>(f), std::get<2>(f), std::get<3>(f)};
}

// The record's fields in its order, as the pickle carries them.
auto fields_of(const Statistics& s) {
#define PACKFOLD_STATISTICS_ELEMENT(type, name, row, label) std::make_tuple(s.name),
    return std::tuple_cat(PACKFOLD_STATISTICS_FIELDS(PACKFOLD_STATISTICS_ELEMENT) std::tuple<>());
#undef PACKFOLD_STATISTICS_ELEMENT
}

using StatisticsFields = decltype(fields_of(std::declval<const Statistics&>()));

Statistics statistics_from(const StatisticsFields& f) {
    return std::apply([](auto... field) { return Statistics{field...}; }, f);
}

// The native value of `object`, an instance of the class registered for T.
// A bare `Cls.__new__(Cls)` instance holds none (pybind11 would allocate raw
// memory for it on first use): it is refused, as is an instance of another class.
template <typename T>
const T& native_value(py::handle object, const char* class_name) {
    const packfold::bindings::InstanceValue held = packfold::bindings::instance_value(object, typeid(T));
    if (!held.of_registered_class) {
        throw py::type_error(std::string("Expected a ") + class_name + " object.");
    }
    if (!held.complete) {
        throw py::type_error(std::string("This ") + class_name +
                             " was never initialised, so it cannot be pickled or copied.");
    }
    return *static_cast<const T*>(held.value);
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool little_endian_host = false;
#else
constexpr bool little_endian_host = true;
#endif

// Reverses the bytes of each of `count` doubles at `data` on a big-endian
// host, turning native doubles into little-endian ones and back.
void swap_unless_little_endian(void* data, std::size_t count) {
    if (!little_endian_host) {
        auto* bytes = static_cast<unsigned char*>(data);
        for (std::size_t i = 0; i < count * sizeof(double); i += sizeof(double)) {
            std::reverse(bytes + i, bytes + i + sizeof(double));
        }
    }
}

// Little-endian bytes of `count` doubles at `values`. Vector3d is three
// packed doubles, so N positions go through here as 3 * N doubles.
py::bytes to_bytes(const void* values, std::size_t count) {
    const std::size_t size = count * sizeof(double);
    auto bytes = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size)));
    if (!bytes) {
        throw py::error_already_set();
    }
    if (size != 0) {
        std::memcpy(PyBytes_AS_STRING(bytes.ptr()), values, size);
        swap_unless_little_endian(PyBytes_AS_STRING(bytes.ptr()), count);
    }
    return bytes;
}

// Fills `count` doubles at `out` from the little-endian bytes at `data`.
void from_bytes(const char* data, std::size_t count, void* out) {
    if (count != 0) {
        std::memcpy(out, data, count * sizeof(double));
        swap_unless_little_endian(out, count);
    }
}

// A bytes object's data and size, without copying.
std::pair<const char*, std::size_t> view(const py::bytes& bytes) {
    char* data = nullptr;
    py::ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) {
        throw py::error_already_set();
    }
    return {data, static_cast<std::size_t>(size)};
}

std::vector<double> doubles_from(const std::pair<const char*, std::size_t>& bytes) {
    std::vector<double> values(bytes.second / sizeof(double));
    from_bytes(bytes.first, values.size(), values.data());
    return values;
}

Result result_from(const ResultFields& fields) {
    const auto positions = view(std::get<0>(fields));
    const auto radii = view(std::get<1>(fields));
    const auto centers = view(std::get<3>(fields));
    const auto values = view(std::get<4>(fields));
    if (positions.second % sizeof(Vector3d) != 0 || radii.second % sizeof(double) != 0 ||
        centers.second % sizeof(double) != 0 || centers.second != values.second) {
        throw std::invalid_argument(
            "A pickled Result needs whole positions of three doubles, whole radii, and bin centres and values "
            "of one length.");
    }
    const std::size_t count = positions.second / sizeof(Vector3d);
    std::vector<Vector3d> points;
    // Advised before the copy touches it, as for a Result built from an array.
    points.reserve(count);
    packfold::detail::advise_huge_pages(points.data(), count * sizeof(Vector3d));
    points.resize(count);
    from_bytes(positions.first, 3 * count, points.data());
    Result result(std::move(points), doubles_from(radii), domain_from(std::get<2>(fields)));
    result.pair_correlation_centers = doubles_from(centers);
    result.pair_correlation_values = doubles_from(values);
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
    py::object rebuild_statistics =
        add_reconstructor(m, "_rebuild_statistics",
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
        const auto& centers = r.pair_correlation_centers;
        const auto& values = r.pair_correlation_values;
        return py::make_tuple(
            rebuild_result,
            py::make_tuple(to_bytes(r.positions.data(), 3 * r.positions.size()),
                           to_bytes(r.radii.data(), r.radii.size()), fields_of(r.domain),
                           to_bytes(centers.data(), centers.size()), to_bytes(values.data(), values.size())));
    };

    // Protocols 0 to 2 write the bytes of a Result's arrays as
    // _codecs.encode(text, "latin1"). The codec's first lookup imports its
    // module, which overflows a thread with a 32 KiB stack: look it up now.
    py::module_::import("codecs").attr("lookup")("latin1");

    // Replaces the refusal that pairfold and tallyfold register for the time
    // before rsapack is imported.
    py::object pickle = py::module_::import("copyreg").attr("pickle");
    pickle(vector_class, py::cpp_function(reduce_vector));
    pickle(domain_class, py::cpp_function(reduce_domain));
    pickle(statistics_class, py::cpp_function(reduce_statistics));
    pickle(result_class, py::cpp_function(reduce_result));
}
