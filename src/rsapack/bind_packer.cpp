// rsapack.pack: returns native Result and Statistics values, which surface as
// pairfold.Result and tallyfold.Statistics through pybind11's shared registry.
// This module registers neither type; it imports both modules as it loads.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "packer.hpp"

namespace py = pybind11;
using packfold::Domain;
using packfold::Result;
using packfold::Statistics;

namespace {

// What pack hands to Python: a (Result, Statistics) tuple, with the
// placement attempts as a third element when they were asked for.
template <bool WithAttempts>
struct PackReturn {
    rsapack::Packing packing;
};

// return_attempts as a literal: pack has one overload per value, so that type
// checkers know the length of the tuple a call returns.
template <bool Value>
struct ReturnAttemptsFlag {};

// progress: None or any callable, called as progress(spheres, attempts), and
// with open_share=... as well when it has a parameter of that name.
struct ProgressCallback {
    py::object callable = py::none();
    bool takes_open_share = false;
};

// Whether a Python error met while looking at an argument says something
// about the argument: an Exception. Ctrl-C (KeyboardInterrupt) or an exit
// request met meanwhile is the caller's and goes on.
bool says_about_argument(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

// Whether `callable` names a parameter open_share that a keyword can fill.
// Callables without a signature Python can read take two arguments.
bool takes_open_share(py::handle callable) {
    try {
        const py::module_ inspect = py::module_::import("inspect");
        const py::object parameters = inspect.attr("signature")(callable).attr("parameters");
        if (!parameters.contains("open_share")) {
            return false;
        }
        const py::object kind = parameters["open_share"].attr("kind");
        const py::object parameter_type = inspect.attr("Parameter");
        return kind.equal(parameter_type.attr("POSITIONAL_OR_KEYWORD")) ||
               kind.equal(parameter_type.attr("KEYWORD_ONLY"));
    } catch (py::error_already_set& error) {
        if (!says_about_argument(error)) {
            throw;
        }
        return false;
    }
}

// threads: None or a count of threads, checked by hand for one-sentence messages.
struct ThreadsArgument {
    py::object value = py::none();
};

// An integer as a message shows it: its digits, or for one past 128 bits its
// size (Python refuses to write out more than 4300 digits, and a message of
// thousands says nothing more).
std::string integer_text(const py::object& number) {
    const auto bits = number.attr("bit_length")().cast<std::size_t>();
    if (bits <= 128) {
        return std::string(py::str(number));
    }
    return std::string(number < py::int_(0) ? "a negative " : "a ") + std::to_string(bits) + "-bit integer";
}

// The most threads a run takes: more would only cost memory.
constexpr long long most_threads = 1024;

std::optional<unsigned> thread_count(const ThreadsArgument& threads) {
    const py::handle value = threads.value;
    if (value.is_none()) {
        return std::nullopt;
    }
    const std::string refusal =
        std::string("threads must be an integer or None, not ") + Py_TYPE(value.ptr())->tp_name + ".";
    if (PyBool_Check(value.ptr()) != 0 || PyIndex_Check(value.ptr()) == 0) {
        throw py::type_error(refusal);
    }
    const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!number) {
        // A type that has __index__ may still refuse it for its value (a NumPy array of more than one
        // item, or of floats): that TypeError is ours to word. Other errors are the value's own.
        if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
            PyErr_Clear();
            throw py::type_error(refusal);
        }
        throw py::error_already_set();
    }
    const std::string shown = integer_text(number);
    if (number < py::int_(1)) {
        throw py::value_error("threads must be at least 1, got " + shown + ".");
    }
    if (number > py::int_(most_threads)) {
        throw py::value_error("threads must be at most 1024, got " + shown + ".");
    }
    return number.cast<unsigned>();
}

// Thrown out of a run when a Python error is pending: the error stays in the
// thread's indicator, so that no pybind11 object has to cross the stretch in
// which the run does not hold the interpreter lock.
struct PythonErrorPending {};

// Takes the interpreter lock back about every 0.1 s to run the signal
// handlers and the progress callback; the run releases it in between.
class InterpreterObserver final : public rsapack::RunObserver {
public:
    explicit InterpreterObserver(ProgressCallback progress) : progress_(std::move(progress)) {}

    void on_tick(std::uint64_t spheres, std::uint64_t attempts, double open_share) override {
        py::gil_scoped_acquire lock;
        // KeyboardInterrupt (or whatever a handler raises) leaves the run as a
        // C++ exception, freeing its memory.
        if (PyErr_CheckSignals() != 0) {
            throw PythonErrorPending{};
        }
        if (!progress_.callable.is_none()) {
            try {
                if (progress_.takes_open_share) {
                    using py::literals::operator""_a;
                    const py::object share =
                        std::isnan(open_share) ? py::object(py::none()) : py::object(py::float_(open_share));
                    progress_.callable(spheres, attempts, "open_share"_a = share);
                } else {
                    progress_.callable(spheres, attempts);
                }
            } catch (py::error_already_set& error) {
                error.restore();
                throw PythonErrorPending{};
            }
        }
    }

private:
    ProgressCallback progress_;
};

}  // namespace

namespace pybind11 {
namespace detail {

// Converts like std::pair's caster, but names the Python classes in the
// signature whatever the registry holds when the function is defined (the
// generic caster would spell an unregistered type by its C++ name).
template <bool WithAttempts>
struct type_caster<PackReturn<WithAttempts>> {
    static constexpr auto name =
        const_name<WithAttempts>("tuple[pairfold.Result, tallyfold.Statistics, numpy.typing.NDArray[numpy.float64]]",
                                 "tuple[pairfold.Result, tallyfold.Statistics]");

    static handle cast(PackReturn<WithAttempts>&& value, return_value_policy /*policy*/, handle parent) {
        rsapack::Packing& packing = value.packing;
        // Unregistered types give a null handle with a Python error set, from
        // which the dispatcher raises its TypeError.
        object result = reinterpret_steal<object>(
            make_caster<Result>::cast(std::move(packing.result), return_value_policy::move, parent));
        if (!result) {
            return handle();
        }
        object statistics = reinterpret_steal<object>(
            make_caster<Statistics>::cast(std::move(packing.statistics), return_value_policy::move, parent));
        if (!statistics) {
            return handle();
        }
        if (!WithAttempts) {
            return make_tuple(std::move(result), std::move(statistics)).release();
        }
        const auto& placed = packing.placement_attempts;
        array_t<double> attempts(static_cast<ssize_t>(placed.size()));
        std::copy(placed.begin(), placed.end(), attempts.mutable_data());
        return make_tuple(std::move(result), std::move(statistics), std::move(attempts)).release();
    }
};

// Typed for what the callable receives (ints) and may return (anything), which
// std::function's caster cannot spell.
template <>
struct type_caster<ProgressCallback> {
    PYBIND11_TYPE_CASTER(ProgressCallback, const_name("collections.abc.Callable[[int, int], object] | None"));

    bool load(handle source, bool /*convert*/) {
        if (!source.is_none() && PyCallable_Check(source.ptr()) == 0) {
            return false;
        }
        value.callable = reinterpret_borrow<object>(source);
        value.takes_open_share = !source.is_none() && takes_open_share(source);
        return true;
    }

    static handle cast(const ProgressCallback& progress, return_value_policy /*policy*/, handle /*parent*/) {
        return progress.callable.inc_ref();
    }
};

template <>
struct type_caster<ThreadsArgument> {
    PYBIND11_TYPE_CASTER(ThreadsArgument, const_name("typing.SupportsIndex | None"));

    bool load(handle source, bool /*convert*/) {
        value.value = reinterpret_borrow<object>(source);
        return true;
    }

    static handle cast(const ThreadsArgument& threads, return_value_policy /*policy*/, handle /*parent*/) {
        return threads.value.inc_ref();
    }
};

// Loads only the one bool it stands for (True or False itself).
template <bool Value>
struct type_caster<ReturnAttemptsFlag<Value>> {
    PYBIND11_TYPE_CASTER(ReturnAttemptsFlag<Value>, const_name<Value>("typing.Literal[True]", "typing.Literal[False]"));

    bool load(handle source, bool /*convert*/) { return source.ptr() == (Value ? Py_True : Py_False); }

    static handle cast(ReturnAttemptsFlag<Value> /*flag*/, return_value_policy /*policy*/, handle /*parent*/) {
        return handle(Value ? Py_True : Py_False).inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11

namespace {

constexpr const char* pack_doc = R"doc(Pack spheres into a box by random sequential addition.

Every attempt draws a candidate radius uniform in [radius_min, radius_max] and
a centre uniform in the box: in [0, L) per axis when the box is periodic, in
[r, L - r] when it is closed, so that the sphere lies wholly inside. A candidate
closer than r_i + r_j to a placed sphere (minimum-image distance in a periodic
box) is rejected; otherwise it is placed. The run stops after
max_consecutive_rejections rejections in a row (default 10000), once
max_spheres spheres are placed (default None: no limit), or once max_attempts
attempts are spent (default None: no limit).

radius_max defaults to radius_min: pack(domain, 0.5) packs equal spheres.
Instead of the range, radii and weights give a discrete mixture: each attempt
draws radii[i] with probability weights[i] / sum(weights) (weights None: all
equal), as in pack(domain, radii=[0.3, 0.5], weights=[2, 1]), two spheres of
0.3 drawn for each of 0.5. Weights count spheres, not volume.

saturate=True goes on where the rejections in a row would stop the run (then
at most 10000, whatever max_consecutive_rejections says), until
no sphere of radius_min (of a mixture: its smallest radius of nonzero
weight) fits anywhere in the box: the saturated packing, RSA's
infinite-time limit. Candidates are then drawn only in cubic voxels that may
still hold a centre (dropped once one sphere's exclusion zone covers them,
halved as the hits thin out), uniformly over them (unequal radii: in
proportion to the radii that may fit in each), so that every placement stays
distributed as in plain addition; the attempts plain drawing would have spent
in between are counted all the same (a geometric draw), so
attempted_insertions * v / V is RSA's dimensionless time in every mode.
max_spheres and max_attempts still stop a saturating run early. Pockets
narrower than about 1e-10 radius_min (or 1e-12 of the longest edge, if that is
more) count as filled: doubles resolve no finer. A run that ends saturated ends
its count at the attempt that placed the last sphere (consecutive_rejections
0): the bookkeeping after it is not time. Attempts are counted exactly in 128
bits; the Statistics counters stop at 2**64 - 1.

return_attempts=True adds a third element: a float64 array (N,) with the
attempt (counted from 1) that placed each sphere, increasing, exact up to 2**53
and rounded to the nearest double beyond, its last entry at most
attempted_insertions (unless that counter has stopped at 2**64 - 1).

The call releases the interpreter lock while it works, so other Python threads
run meanwhile, and takes it back about every 0.1 s to check for signals, so
Ctrl-C raises KeyboardInterrupt promptly. progress, if given, is called as
progress(spheres, attempts) at most about ten times a second; an exception it
raises ends the run and propagates. A callable with a parameter named
open_share is called as progress(spheres, attempts, open_share=share): None in
the plain phase, then the share of plain attempts that may still place a
sphere as far as the saturation phase's voxels tell, an upper bound on the
acceptance probability that falls to 0 at saturation. It keeps falling while
the voxels are tested between rounds of draws, when the counts stand still.

The draws come from a std::mt19937_64 seeded with seed, so the same arguments
give the same packing on the same build.

threads=k (default None: the sequential run above) packs on k threads with a
draw of its own, in every box and with every size distribution the
sequential run takes: each candidate's numbers (its place, its radius, the
attempts it stands for) come from a counter-based stream keyed by seed, its
batch and its number in the batch, never by a thread, and a candidate is
placed exactly when no sphere placed before it, in draw order, overlaps it.
The packing, the statistics and the attempts are therefore the same bits for
every k, and distributed as in sequential addition (a packing other than the
sequential one of the same seed). Candidates are drawn as plain attempts over
the whole box, then over the voxels that may still hold a centre of a sphere
of the smallest radius; each stands for the plain attempts it ends, so
attempted_insertions keeps its meaning. A voxel candidate's radius is drawn
from the distribution cut at the largest radius that fits in any voxel, and
in a closed box it is kept with the probability that restores the centre
density of its own range [r, L - r]: the candidates are distributed as the
plain attempts that may succeed.

Returns (pairfold.Result, tallyfold.Statistics), or (Result, Statistics,
attempts) with return_attempts. radius_std is the population standard
deviation; every radius statistic of an empty packing is 0.
packing_fraction_geometry is computed from the final radii after the run,
packing_fraction_simulator is the fraction summed up during insertion.

Raises ValueError for radii that are not finite and positive, radius_min greater
than radius_max, both radius_min and radii or neither, weights without radii or
of another length, weights that are negative, not finite or all 0, with
saturate a smallest radius of nonzero weight weighing less than
2.2250738585072014e-308 times the weights' sum (the least normal double), box edges
that are not positive, 2 * radius_max (the largest radius) larger than the
shortest edge, max_consecutive_rejections below 1, edges and radii outside
[1e-100, 1e100], threads below 1 or above 1024, or, with threads, a box of
more than 2**32 - 1 cells of 2 * radius_min / sqrt(3). Raises TypeError, with one sentence naming the fault, for an
argument of a type pack does not take (a seed or count that is negative or a
float, a radius that is not a real number, threads that is not an integer or
None, ...), an unknown keyword, a missing domain or more than three arguments
by position.)doc";

// pack's parameters in order; the first three may also come by position.
constexpr std::array<const char*, 13> pack_parameters = {
    "domain", "radius_min",  "radius_max", "radii",        "weights",         "max_consecutive_rejections",
    "seed",   "max_spheres", "saturate",   "max_attempts", "return_attempts", "progress",
    "threads"};
constexpr std::size_t positional_parameters = 3;

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// Whether pybind11 converts `value` to T, as the overloads' parameters do.
template <typename T>
bool converts(py::handle value) {
    py::detail::make_caster<T> caster;
    return caster.load(value, true);
}

// What a refused value is called in a message: an integer out of range by its
// value, anything else by its type. None when the value is taken.
std::optional<std::string> count_fault(py::handle value, bool may_be_none) {
    if ((may_be_none && value.is_none()) || converts<std::uint64_t>(value)) {
        return std::nullopt;
    }
    if (PyFloat_Check(value.ptr()) == 0 && PyIndex_Check(value.ptr()) != 0) {
        const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (number) {
            return integer_text(number);
        }
        const py::error_already_set error;  // taken out of the indicator
        if (!says_about_argument(error)) {
            throw error;
        }
    }
    return type_name(value);
}

// Whether `value` is a real number pybind11 converts. A complex number is
// none, though pybind11 takes NumPy's (which warn and drop the imaginary part,
// or fail where warnings are errors): it is refused whatever the warning filters.
bool is_real(py::handle value) {
    if (PyFloat_Check(value.ptr()) != 0) {  // and NumPy's float64: the items of most arrays, quickly
        return true;
    }
    if (PyLong_Check(value.ptr()) != 0) {  // refused if too large for a double
        return converts<double>(value);
    }
    const py::module_ numbers = py::module_::import("numbers");
    if (py::isinstance(value, numbers.attr("Complex")) && !py::isinstance(value, numbers.attr("Real"))) {
        return false;
    }
    return converts<double>(value);
}

// What a refused real number is called: an integer beyond a double's range is
// named so, not by its type, which alone would read as nonsense.
std::string unreal_name(py::handle value) {
    return PyLong_Check(value.ptr()) != 0 ? std::string("an integer too large for a double") : type_name(value);
}

std::optional<std::string> real_fault(py::handle value) {
    return value.is_none() || is_real(value) ? std::nullopt : std::optional<std::string>(unreal_name(value));
}

// A sequence holding something else is named with the first item refused.
// Only a sequence: the check would use up an iterator (a generator) before
// the run reads it, and a set pairs radii with weights in no set order.
std::optional<std::string> reals_fault(py::handle value) {
    if (value.is_none()) {
        return std::nullopt;
    }
    if (PySequence_Check(value.ptr()) == 0 || PyUnicode_Check(value.ptr()) != 0 || PyBytes_Check(value.ptr()) != 0) {
        return type_name(value);
    }
    try {
        // Each item is held while it is looked at: a sequence may make its
        // items as they are read (a NumPy array's rows), and a borrowed
        // handle would outlive them.
        for (const auto entry : py::reinterpret_borrow<py::sequence>(value)) {
            const py::object item = entry;
            if (!is_real(item)) {
                return type_name(value) + " holding " + (item.is_none() ? std::string("None") : unreal_name(item));
            }
        }
    } catch (py::error_already_set& error) {  // a sequence that cannot be read is named by its type
        if (!says_about_argument(error)) {
            throw;
        }
        return type_name(value);
    }
    return converts<std::vector<double>>(value) ? std::nullopt : std::optional<std::string>(type_name(value));
}

// Only True or False itself; NumPy's bool is named with its module, as
// "not bool" would read as nonsense.
std::optional<std::string> flag_fault(py::handle value) {
    if (value.ptr() == Py_True || value.ptr() == Py_False) {
        return std::nullopt;
    }
    const py::handle kind = py::type::handle_of(value);
    const std::string module = py::str(kind.attr("__module__"));
    return module == "builtins" ? type_name(value) : module + "." + std::string(py::str(kind.attr("__qualname__")));
}

// A parameter's requirement, as its message states it, and the test that
// finds a value the overloads refuse; no test where the run checks the value
// itself.
struct ParameterRule {
    const char* requirement;
    std::optional<std::string> (*fault)(py::handle value);
};

// In pack_parameters' order. threads is checked by the run, with sentences of
// its own.
const std::array<ParameterRule, pack_parameters.size()> pack_rules = {{
    // pybind11 would load None as a null Domain, which the overloads refuse.
    {"an rsapack.Domain",
     [](py::handle v) { return py::isinstance<Domain>(v) ? std::nullopt : std::optional<std::string>(type_name(v)); }},
    {"a real number or None", real_fault},
    {"a real number or None", real_fault},
    {"a sequence of real numbers or None", reals_fault},
    {"a sequence of real numbers or None", reals_fault},
    {"an integer from 1 to 2**64 - 1", [](py::handle v) { return count_fault(v, false); }},
    {"an integer from 0 to 2**64 - 1", [](py::handle v) { return count_fault(v, false); }},
    {"an integer from 0 to 2**64 - 1 or None", [](py::handle v) { return count_fault(v, true); }},
    {"True or False",
     [](py::handle v) { return converts<bool>(v) ? std::nullopt : std::optional<std::string>(type_name(v)); }},
    {"an integer from 0 to 2**64 - 1 or None", [](py::handle v) { return count_fault(v, true); }},
    {"True or False", flag_fault},
    {"callable or None",
     [](py::handle v) {
         return v.is_none() || PyCallable_Check(v.ptr()) != 0 ? std::nullopt : std::optional<std::string>(type_name(v));
     }},
    {"", nullptr},
}};

std::string plural(std::size_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Raises TypeError with `text` naming `key` as Python names it, in Python's
// text: a keyword need not be valid UTF-8.
[[noreturn]] void refuse_keyword(const char* text, py::handle key) {
    const py::str message = py::str(text).format(key);
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    throw py::error_already_set();
}

// Refuses a call of pack as Python refuses one of a function with pack's
// parameters (the same sentences, in the same order), then names the first
// argument of a type pack does not take.
void check_pack_call(const py::args& args, const py::kwargs& kwargs) {
    std::array<py::handle, pack_parameters.size()> given{};
    const std::size_t positional = args.size();
    for (std::size_t index = 0; index < std::min(positional, positional_parameters); ++index) {
        given[index] = args[index];
    }
    std::size_t keyword_only = 0;
    for (const auto& [key, value] : kwargs) {
        // Matched by its characters, as Python and the overloads match a
        // keyword: a subclass of str may write itself out otherwise, and a lone
        // surrogate has no UTF-8 to compare.
        const auto found = std::find_if(pack_parameters.begin(), pack_parameters.end(), [key = key](const char* name) {
            return PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0;
        });
        if (found == pack_parameters.end()) {
            refuse_keyword("pack() got an unexpected keyword argument '{}'", key);
        }
        const auto index = static_cast<std::size_t>(found - pack_parameters.begin());
        if (index < positional_parameters && index < positional) {
            refuse_keyword("pack() got multiple values for argument '{}'", key);
        }
        keyword_only += index >= positional_parameters ? 1 : 0;
        given[index] = value;
    }
    if (positional > positional_parameters) {
        const std::string count = keyword_only == 0 ? std::to_string(positional)
                                                    : plural(positional, "positional argument") + " (and " +
                                                          plural(keyword_only, "keyword-only argument") + ")";
        throw py::type_error("pack() takes from 1 to 3 positional arguments but " + count + " were given");
    }
    if (!given[0]) {
        throw py::type_error("pack() missing 1 required positional argument: 'domain'");
    }
    for (std::size_t index = 0; index < pack_parameters.size(); ++index) {
        const ParameterRule& rule = pack_rules[index];
        if (!given[index] || rule.fault == nullptr) {
            continue;
        }
        if (const std::optional<std::string> found = rule.fault(given[index])) {
            throw py::type_error(std::string(pack_parameters[index]) + " must be " + rule.requirement + ", not " +
                                 *found + ".");
        }
    }
}

rsapack::Packing run_pack(const Domain& domain, const rsapack::RadiusDistribution& radii,
                          std::uint64_t max_consecutive_rejections, std::uint64_t seed,
                          std::optional<std::uint64_t> max_spheres, bool saturate,
                          std::optional<std::uint64_t> max_attempts, ProgressCallback progress,
                          std::optional<unsigned> threads) {
    rsapack::PackOptions options;
    options.max_consecutive_rejections = max_consecutive_rejections;
    options.seed = seed;
    options.max_spheres = max_spheres.value_or(rsapack::unlimited_spheres);
    options.max_attempts = max_attempts;
    options.saturate = saturate;
    options.threads = threads;
    // A copy, so that nothing the run reads can change under it while other
    // threads run.
    const Domain box = domain;
    InterpreterObserver observer(std::move(progress));
    try {
        py::gil_scoped_release unlock;
        return rsapack::pack(box, radii, options, &observer);
    } catch (const PythonErrorPending&) {
        throw py::error_already_set();
    } catch (const std::bad_alloc&) {
        // The run's memory is freed by now; "std::bad_alloc" would not tell the caller what to change.
        PyErr_SetString(PyExc_MemoryError,
                        "not enough memory for this packing: the box holds too many spheres of the smallest radius "
                        "for this machine.");
        throw py::error_already_set();
    }
}

// No default in the overload that returns the attempts: a call that leaves
// return_attempts out means False.
template <bool WithAttempts>
auto return_attempts_arg() {
    if constexpr (WithAttempts) {
        return py::arg("return_attempts");
    } else {
        return py::arg("return_attempts") = false;
    }
}

// One overload of pack with its typed parameters, chained to `sibling` (the
// overload before it, or None). The overloads give the signatures help() and the
// stubs show; check_pack_call checks a call before it reaches them.
template <bool WithAttempts>
py::cpp_function typed_pack(const py::module_& m, const py::object& sibling, const char* doc) {
    return py::cpp_function(
        [](const Domain& domain, std::optional<double> radius_min, std::optional<double> radius_max,
           const std::optional<std::vector<double>>& radii, const std::optional<std::vector<double>>& weights,
           std::uint64_t max_consecutive_rejections, std::uint64_t seed, std::optional<std::uint64_t> max_spheres,
           bool saturate, std::optional<std::uint64_t> max_attempts,
           ReturnAttemptsFlag<WithAttempts> /*return_attempts*/, ProgressCallback progress,
           const ThreadsArgument& threads) {
            const std::optional<unsigned> thread_number = thread_count(threads);
            const auto distribution =
                rsapack::RadiusDistribution::from_arguments(radius_min, radius_max, radii, weights);
            return PackReturn<WithAttempts>{run_pack(domain, distribution, max_consecutive_rejections, seed,
                                                     max_spheres, saturate, max_attempts, std::move(progress),
                                                     thread_number)};
        },
        py::name("pack"), py::scope(m), py::sibling(sibling), py::arg("domain"), py::arg("radius_min") = py::none(),
        py::arg("radius_max") = py::none(), py::kw_only(), py::arg("radii") = py::none(),
        py::arg("weights") = py::none(),
        py::arg("max_consecutive_rejections") = rsapack::default_max_consecutive_rejections,
        py::arg("seed") = std::uint64_t{0}, py::arg("max_spheres") = py::none(), py::arg("saturate") = false,
        py::arg("max_attempts") = py::none(), return_attempts_arg<WithAttempts>(), py::arg("progress") = py::none(),
        py::arg("threads") = py::none(), doc);
}

}  // namespace

void register_packer(py::module_& m) {
    // A plain object: a lambda's copy of a cpp_function would pick its
    // constructor from a callable.
    const py::object first = typed_pack<false>(m, py::none(), pack_doc);
    const py::object overloads = typed_pack<true>(m, first, "The same run, returning (Result, Statistics, attempts).");
    // pybind11 answers a call that no overload takes with the list of every
    // overload; check_pack_call names the one fault instead, then hands the
    // call on.
    const std::string doc = py::str(overloads.attr("__doc__"));
    py::options options;
    options.disable_function_signatures();  // the doc already holds the overloads' signatures
    m.def(
        "pack",
        [overloads](const py::args& args, const py::kwargs& kwargs) {
            check_pack_call(args, kwargs);
            return overloads(*args, **kwargs);
        },
        doc.c_str());
}
