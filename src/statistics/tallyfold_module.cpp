// Python module `tallyfold`: the Statistics class. It binds no constructor;
// values come from native code (the packer) through pybind11's registry.
#include <cstdint>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "constructed_instances.hpp"
#include "packfold/statistics.hpp"
#include "pickling_fallback.hpp"
#include "pybind11_internals.hpp"

namespace py = pybind11;
using packfold::Statistics;

namespace {

// The table goes to file descriptor 1 through C stdio, but text printed before
// it through sys.stdout may still sit in Python's buffer (stdout a pipe or a
// file), and would then come out after the table. So sys.stdout is flushed
// first, if it exists and has `flush`. Like a failed write of the table, a
// failed flush is not reported: its error (an Exception) is dropped and the
// table is printed. Anything else, such as KeyboardInterrupt, propagates and
// nothing is printed.
void flush_python_stdout() {
    const auto stdout_object = py::reinterpret_borrow<py::object>(PySys_GetObject("stdout"));
    if (!stdout_object || stdout_object.is_none()) {
        return;
    }
    try {
        const py::object flush = py::getattr(stdout_object, "flush", py::none());
        if (!flush.is_none()) {
            flush();
        }
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
    }
}

// A field's kind as NumPy spells a type without its byte order: "u8" for the
// unsigned 64-bit counters, "f8" for the doubles.
template <typename Field>
constexpr const char* field_kind() {
    static_assert(std::is_same_v<Field, std::uint64_t> || std::is_same_v<Field, double>,
                  "a Statistics field is a uint64_t or a double");
    return std::is_same_v<Field, double> ? "f8" : "u8";
}

// ((name, kind), ...) in the record's order, for code that lays the record out
// elsewhere (the file formats).
py::tuple field_list() {
    py::list fields;
#define PACKFOLD_STATISTICS_FIELD_ENTRY(type, name, row, label) \
    fields.append(py::make_tuple(#name, field_kind<type>()));
    PACKFOLD_STATISTICS_FIELDS(PACKFOLD_STATISTICS_FIELD_ENTRY)
#undef PACKFOLD_STATISTICS_FIELD_ENTRY
    return py::tuple(fields);
}

void print_table(const Statistics& statistics) {
    flush_python_stdout();
    statistics.print();
}

}  // namespace

PACKFOLD_MODULE(tallyfold, m) {
    py::class_<Statistics> statistics_class(m, "Statistics");
    packfold::bindings::refuse_pickling_until_rsapack(statistics_class, "Statistics");
#define PACKFOLD_STATISTICS_ATTRIBUTE(type, name, row, label) statistics_class.def_readonly(#name, &Statistics::name);
    PACKFOLD_STATISTICS_FIELDS(PACKFOLD_STATISTICS_ATTRIBUTE)
#undef PACKFOLD_STATISTICS_ATTRIBUTE
    statistics_class
        .def("print", &print_table)
        // The same table as text: str(), and a notebook cell's value (IPython's plain text and HTML).
        .def("__str__", &packfold::summary_table)
        .def("__repr__", py::overload_cast<const Statistics&>(&packfold::summary_line))
        .def(
            "_repr_pretty_",
            [](const Statistics& statistics, const py::object& printer, bool /*cycle*/) {
                printer.attr("text")(packfold::summary_table(statistics));
            },
            py::arg("printer"), py::arg("cycle"))
        .def("_repr_html_", &packfold::summary_table_html);
    // Private, so that the class's public names stay the fields and print. A
    // plain class attribute: a static property object would outlive the
    // interpreter unreleased.
    statistics_class.attr("_fields") = field_list();
}
