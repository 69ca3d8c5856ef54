// Python module `pairscan`: the exact pair statistics of pair_scan.hpp, for
// packfold.pair_correlation, packfold.overlaps and packfold.contact_numbers.
// The work runs without the interpreter lock; the Result it reads is held by
// the call's arguments and has no setters for positions, radii or box.
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "constructed_instances.hpp"
#include "packfold/result.hpp"
#include "pair_scan.hpp"
#include "pybind11_internals.hpp"

namespace py = pybind11;

using packfold::PairDistance;
using packfold::Result;
using packfold::SizeClasses;

namespace {

// Thrown out of a scan when a Python error is pending: the error stays in the
// thread's indicator, so that no pybind11 object crosses the stretch that runs
// without the interpreter lock.
struct PythonErrorPending {};

// Takes the interpreter lock back about every 0.1 s to run the signal
// handlers: Ctrl-C stops a long scan with KeyboardInterrupt.
class SignalObserver final : public packfold::ScanObserver {
public:
    void on_tick() override {
        py::gil_scoped_acquire lock;
        if (PyErr_CheckSignals() != 0) {
            throw PythonErrorPending{};
        }
    }
};

template <typename Value, typename Stored>
py::array_t<Value> to_array(const std::vector<Stored>& values, std::vector<py::ssize_t> shape) {
    py::array_t<Value> array(shape);
    Value* out = array.mutable_data();
    for (std::size_t k = 0; k < values.size(); ++k) {
        out[k] = static_cast<Value>(values[k]);
    }
    return array;
}

py::tuple count_pairs(const Result& result, const std::vector<double>& edges, bool gap,
                      const std::optional<std::vector<double>>& size_class_edges, unsigned threads) {
    const PairDistance distance = gap ? PairDistance::gap : PairDistance::centre;
    std::vector<std::uint64_t> counts;
    std::vector<double> expected;
    SizeClasses classes;
    SignalObserver observer;
    try {
        py::gil_scoped_release unlocked;
        if (size_class_edges) {
            classes = packfold::classify_radii(result.radii, *size_class_edges);
        }
        counts = packfold::count_pairs_in_bins(result, edges, distance, classes, threads, &observer);
        expected = packfold::ideal_gas_pair_counts(result, edges, distance, classes);
    } catch (const PythonErrorPending&) {
        throw py::error_already_set();
    }
    const auto k = static_cast<py::ssize_t>(classes.count);
    const auto bins = static_cast<py::ssize_t>(edges.size() - 1);
    std::vector<std::int64_t> members(static_cast<std::size_t>(k), 0);
    if (classes.class_of_particle.empty()) {
        members[0] = static_cast<std::int64_t>(result.positions.size());
    } else {
        for (std::uint32_t c : classes.class_of_particle) {
            ++members[c];
        }
    }
    return py::make_tuple(to_array<std::uint64_t>(counts, {k, k, bins}), to_array<double>(expected, {k, k, bins}),
                          to_array<std::int64_t>(members, {k}));
}

py::array_t<std::int64_t> gap_pairs(const Result& result, double gap_below, unsigned threads) {
    std::vector<std::uint64_t> flat;
    SignalObserver observer;
    try {
        py::gil_scoped_release unlocked;
        flat = packfold::pairs_with_gap_below(result, gap_below, threads, &observer);
    } catch (const PythonErrorPending&) {
        throw py::error_already_set();
    }
    return to_array<std::int64_t>(flat, {static_cast<py::ssize_t>(flat.size() / 2), 2});
}

py::array_t<std::int64_t> contacts(const Result& result, double tolerance, unsigned threads) {
    std::vector<std::uint64_t> numbers;
    SignalObserver observer;
    try {
        py::gil_scoped_release unlocked;
        numbers = packfold::contact_numbers(result, tolerance, threads, &observer);
    } catch (const PythonErrorPending&) {
        throw py::error_already_set();
    }
    return to_array<std::int64_t>(numbers, {static_cast<py::ssize_t>(numbers.size())});
}

}  // namespace

PACKFOLD_MODULE(pairscan, m) {
    // The functions take pairfold.Result, whose registration must exist for their signatures to name it.
    py::module_::import("pairfold");
    m.def("count_pairs", &count_pairs, py::arg("result"), py::arg("edges"), py::arg("gap"), py::arg("size_class_edges"),
          py::arg("threads"),
          "Unordered pair counts per bin, their ideal-gas expectation (both shaped (classes, classes, bins)) "
          "and the particles per class");
    m.def("gap_pairs", &gap_pairs, py::arg("result"), py::arg("gap_below"), py::arg("threads"),
          "Index pairs (i, j), i < j, whose surface gap is below gap_below, as an (M, 2) array in increasing order");
    m.def("contact_numbers", &contacts, py::arg("result"), py::arg("tolerance"), py::arg("threads"),
          "For every particle, the number of others within a surface gap of tolerance");
}
