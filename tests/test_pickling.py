"""Pickling and copying of Domain, Vector3d, Result and Statistics: bit for bit, on every protocol, and
never an abort (protocols 0 and 1 used to end in std::terminate), whatever was imported."""

import copy
import copyreg
import io
import json
import math
import pickle
import struct
import textwrap

import numpy as np
import pytest
from helpers import assert_exited_cleanly, run_python

import rsapack
import tallyfold
from pairfold import Result
from rsapack import Domain, Vector3d

PROTOCOLS = [2, 3, 4, 5]
# A NaN with a sign and a payload, which only an exact copy keeps.
ODD_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_DEAD_BEEF))[0]
ODD_DOUBLES = [ODD_NAN, math.inf, -math.inf, -0.0, 5e-324, 1.7976931348623157e308]
U64_MAX = 2**64 - 1


def bits(*values):
    return struct.pack(f"<{len(values)}d", *values)


def array_bits(array):
    return array.dtype.str, array.shape, array.tobytes()


def result_bits(result):
    return (
        array_bits(result.positions), array_bits(result.radii),
        array_bits(result.pair_correlation_centers), array_bits(result.pair_correlation_values),
        bits(result.domain.length_x, result.domain.length_y, result.domain.length_z), result.domain.periodic,
    )


STATISTICS_FIELDS = {
    "attempted_insertions": U64_MAX, "accepted_insertions": 2**63, "rejected_insertions": 0,
    "consecutive_rejections": 12345, "sphere_count": 1,
    "packing_fraction_geometry": ODD_NAN, "packing_fraction_simulator": -0.0, "radius_min": math.inf,
    "radius_max": -math.inf, "radius_mean": 5e-324, "radius_median": 1.0 / 3.0, "radius_std": 1e308,
    "total_runtime_seconds": 0.125,
}


def statistics_bits(statistics):
    return [
        bits(value) if isinstance(value, float) else value
        for value in (getattr(statistics, name) for name in STATISTICS_FIELDS)
    ]


@pytest.fixture
def statistics(sibling):
    return sibling.make_statistics(**STATISTICS_FIELDS)


@pytest.fixture
def result():
    positions = np.array([[0.5, 1.5, 2.5], [3.0, -0.0, 1.0], [2.75, 0.25, 3.5], [1.0, 1.0, 1.0]])
    made = Result(positions, [0.1, -0.0, ODD_NAN, 0.4], Domain(4.0, 4.0, 4.0, True))
    made.compute_pair_correlation_function(bins=6, maximum_number_of_pairs=5000, random_seed=9)
    return made


# --- round trips ----------------------------------------------------------------------------------


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("coordinates", [(1.5, -2.5, 1e-300), tuple(ODD_DOUBLES[:3]), tuple(ODD_DOUBLES[3:])])
def test_vector3d_round_trip_keeps_every_bit(protocol, coordinates):
    clone = pickle.loads(pickle.dumps(Vector3d(*coordinates), protocol))
    assert type(clone) is Vector3d
    assert bits(clone.x, clone.y, clone.z) == bits(*coordinates)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("edges", [(2.0, 3.0, 4.0, True), (-0.0, 0.0, 1e300, False), (5e-324, 1.0, 7.25, True)])
def test_domain_round_trip_keeps_every_bit(protocol, edges):
    clone = pickle.loads(pickle.dumps(Domain(*edges), protocol))
    assert type(clone) is Domain
    assert (bits(clone.length_x, clone.length_y, clone.length_z), clone.periodic) == (bits(*edges[:3]), edges[3])


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_box_the_constructor_refuses_still_round_trips(sibling, protocol):
    """Native code may hand out a box with edges Domain() refuses; its pickle must load all the same."""
    made = sibling.make_result([[0.0, 0.0, 0.0]], [1.0], math.nan, math.inf, -0.0, False)
    for clone in (pickle.loads(pickle.dumps(made.domain, protocol)), pickle.loads(pickle.dumps(made, protocol)).domain):
        assert bits(clone.length_x, clone.length_y, clone.length_z) == bits(math.nan, math.inf, -0.0)
        assert clone.periodic is False


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_statistics_round_trip_keeps_all_thirteen_fields(statistics, protocol):
    clone = pickle.loads(pickle.dumps(statistics, protocol))
    assert type(clone) is tallyfold.Statistics
    expected = [bits(v) if isinstance(v, float) else v for v in STATISTICS_FIELDS.values()]
    assert statistics_bits(clone) == expected


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_result_round_trip_keeps_its_arrays_and_box(result, protocol):
    clone = pickle.loads(pickle.dumps(result, protocol))
    assert type(clone) is Result
    assert result_bits(clone) == result_bits(result)
    assert clone.radii[2:3].view(np.uint64)[0] == 0xFFF8_0000_DEAD_BEEF
    assert len(clone.pair_correlation_values) == 6


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_unpickled_result_estimates_the_same_g_of_r(result, protocol):
    clone = pickle.loads(pickle.dumps(result, protocol))
    for estimate in (result, clone):
        estimate.compute_pair_correlation_function(bins=11, maximum_number_of_pairs=20000, random_seed=123)
    assert array_bits(clone.pair_correlation_values) == array_bits(result.pair_correlation_values)
    assert array_bits(clone.pair_correlation_centers) == array_bits(result.pair_correlation_centers)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_packing_round_trips(protocol):
    packed, stats = rsapack.pack(Domain(6.0, 6.0, 6.0, True), 0.4, 0.5, seed=3)
    packed_clone, stats_clone = pickle.loads(pickle.dumps((packed, stats), protocol))
    assert result_bits(packed_clone) == result_bits(packed)
    assert statistics_bits(stats_clone) == statistics_bits(stats)


def test_empty_result_round_trips():
    empty = Result([], [], Domain(1.0, 1.0, 1.0, False))
    clone = pickle.loads(pickle.dumps(empty, 5))
    assert clone.positions.shape == (0, 3) and clone.radii.shape == (0,)
    assert clone.pair_correlation_values.shape == (0,)


def test_unpickled_result_owns_its_data(result):
    clone = pickle.loads(pickle.dumps(result, 5))
    before = result_bits(result)
    clone.compute_pair_correlation_function(bins=3, maximum_number_of_pairs=10, random_seed=1)
    del clone
    assert result_bits(result) == before


def test_pickling_a_result_needs_no_numpy(tmp_path):
    """A Result pickles to bytes of little-endian doubles: NumPy is neither imported nor needed to read it."""
    script = textwrap.dedent(
        """
        import pickle, struct, sys
        import packfold
        made = packfold.Result([[0.5, -0.0, 2.0], [1.0, 3.0, 1.5]], [0.25, 0.5], packfold.Domain(4.0, 4.0, 4.0, True))
        made.compute_pair_correlation_function(bins=3, maximum_number_of_pairs=10, random_seed=1)
        data = pickle.dumps(made, 4)
        clone = pickle.loads(data)
        clone.compute_pair_correlation_function(bins=3, maximum_number_of_pairs=10, random_seed=1)
        print("numpy" in sys.modules, struct.pack("<6d", 0.5, -0.0, 2.0, 1.0, 3.0, 1.5) in data)
        """
    )
    done = run_python(script, cwd=tmp_path, timeout=60)
    assert_exited_cleanly(done)
    assert done.stdout.split() == ["False", "True"]


def test_pickles_name_no_builtins():
    """Restricted unpicklers accept only named globals: no eval() or getattr() in the stream, no NumPy."""

    class Recorder(pickle.Unpickler):
        def find_class(self, module, name):
            found.add((module, name))
            return super().find_class(module, name)

    made = Result([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]], [0.5, 0.5], Domain(3.0, 3.0, 3.0, True))
    stats = rsapack.pack(Domain(3.0, 3.0, 3.0, True), 0.5, 0.5, max_spheres=2)[1]
    for protocol in PROTOCOLS:
        found = set()
        Recorder(io.BytesIO(pickle.dumps([made, stats, made.domain, Vector3d(1.0, 2.0, 3.0)], protocol))).load()
        # Protocol 2 has no opcode for bytes: pickle itself writes them as _codecs.encode(text, "latin1"),
        # and empty ones (the estimate not yet made) as bytes().
        expected = {("rsapack", "_rebuild_result"), ("rsapack", "_rebuild_statistics"),
                    ("rsapack", "_rebuild_domain"), ("rsapack", "Vector3d")}
        if protocol == 2:
            expected |= {("_codecs", "encode"), ("__builtin__", "bytes")}
        assert found == expected, protocol


# --- copies ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies_are_new_objects_with_the_same_bits(result, statistics, copier):
    vector = Vector3d(*ODD_DOUBLES[:3])
    vector_copy, domain_copy, result_copy, statistics_copy = (
        copier(vector), copier(result.domain), copier(result), copier(statistics))
    assert bits(vector_copy.x, vector_copy.y, vector_copy.z) == bits(*ODD_DOUBLES[:3])
    assert domain_copy == result.domain and type(domain_copy) is Domain
    assert result_bits(result_copy) == result_bits(result)
    assert statistics_bits(statistics_copy) == statistics_bits(statistics)
    assert result_copy is not result and statistics_copy is not statistics and vector_copy is not vector
    result_copy.compute_pair_correlation_function(bins=2, maximum_number_of_pairs=5, random_seed=0)
    assert len(result.pair_correlation_values) == 6


# --- refusals -------------------------------------------------------------------------------------


BOX_FIELDS = (1.0, 1.0, 1.0, True)


@pytest.mark.parametrize(
    "fields",
    [
        (bits(0.0, 0.0), bits(0.0), BOX_FIELDS, b"", b""),
        (bits(0.0, 0.0, 0.0), bits(0.0)[:7], BOX_FIELDS, b"", b""),
        (bits(0.0, 0.0, 0.0), bits(0.0), BOX_FIELDS, bits(1.0, 2.0), bits(1.0)),
    ],
    ids=["partial-position", "partial-radius", "uneven-g"],
)
def test_malformed_result_pickle_raises_value_error(fields):
    with pytest.raises(ValueError, match=r"^A pickled Result needs whole positions of three doubles"):
        rsapack._rebuild_result(*fields)


def test_result_pickle_of_other_types_raises_type_error():
    with pytest.raises(TypeError):
        rsapack._rebuild_result(np.zeros((1, 3)), np.zeros(1), BOX_FIELDS, b"", b"")


@pytest.mark.parametrize("cls", [Domain, Vector3d, Result, tallyfold.Statistics])
def test_reducer_refuses_a_stranger(cls):
    with pytest.raises(TypeError, match=f"^Expected a {cls.__name__} object.$"):
        copyreg.dispatch_table[cls](object())


# --- protocols 0 and 1, bare objects and import combinations, in child processes -------------------

CHILD = """
import copy, importlib, json, pickle
for name in sys.argv[2].split():
    importlib.import_module(name)
ours = [name for name in ("packfold", "rsapack", "pairfold", "tallyfold") if name in sys.modules]


def made(kind):
    if kind == "Result":
        return sibling.make_result([[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]], [0.5, -0.0], 4.0, 4.0, 4.0, True)
    if kind == "Statistics":
        return sibling.make_statistics(sphere_count=7, radius_std=-0.0, total_runtime_seconds=0.5)
    rsapack = sys.modules["rsapack"]
    return rsapack.Domain(1.0, 2.0, -0.0, True) if kind == "Domain" else rsapack.Vector3d(1.5, -0.0, 2.5)


def bare(kind):
    module = {"Result": "pairfold", "Statistics": "tallyfold"}.get(kind, "rsapack")
    cls = getattr(sys.modules[module], kind)
    return cls.__new__(cls)


def fingerprint(value):
    # Every attribute's exact value: arrays as their bytes, the rest as repr.
    fields = []
    for name in dir(value):
        if name.startswith("_") or name in ("print", "compute_pair_correlation_function"):
            continue
        field = getattr(value, name)
        fields.append((name, field.tobytes().hex() if hasattr(field, "tobytes") else repr(field)))
    return repr(fields)


outcomes = {}
for kind, source in [line.split(":") for line in sys.argv[3].split()]:
    value = made(kind) if source == "made" else bare(kind)
    for how in ("0", "1", "2", "5", "copy", "deepcopy"):
        try:
            if how in ("copy", "deepcopy"):
                clone = getattr(copy, how)(value)
            else:
                clone = pickle.loads(pickle.dumps(value, int(how)))
            outcome = "same" if type(clone) is type(value) and fingerprint(clone) == fingerprint(value) else "differs"
        except TypeError as error:
            outcome = "TypeError: " + str(error)
        outcomes[f"{kind}:{source}:{how}"] = outcome
print(json.dumps({"ours": ours, "outcomes": outcomes}))
"""

NEEDS_RSAPACK = "{} objects can be pickled and copied once rsapack is imported (import packfold)."
NEVER_INITIALISED = "This {} was never initialised, so it cannot be pickled or copied."


def run_child(sibling_path, imports, objects):
    completed = run_python(CHILD, " ".join(imports), " ".join(objects), sibling_path=sibling_path)
    assert_exited_cleanly(completed)
    return json.loads(completed.stdout)


@pytest.mark.parametrize(
    ("imports", "objects", "expected_imports", "refusal"),
    [
        (["pairfold"], ["Result:made", "Result:bare"], ["pairfold"], NEEDS_RSAPACK),
        (["tallyfold"], ["Statistics:made", "Statistics:bare"], ["tallyfold"], NEEDS_RSAPACK),
        (["pairfold", "tallyfold"], ["Result:bare", "Statistics:made"], ["pairfold", "tallyfold"], NEEDS_RSAPACK),
    ],
    ids=["pairfold", "tallyfold", "pairfold+tallyfold"],
)
def test_without_rsapack_every_protocol_is_a_clean_type_error(sibling_path, imports, objects, expected_imports,
                                                               refusal):
    report = run_child(sibling_path, imports, objects)
    assert report["ours"] == expected_imports
    for key, outcome in report["outcomes"].items():
        assert outcome == "TypeError: " + refusal.format(key.split(":")[0]), key


@pytest.mark.parametrize(
    "imports",
    [["rsapack"], ["packfold"], ["pairfold", "rsapack"], ["tallyfold", "pairfold", "rsapack"]],
    ids=["rsapack", "packfold", "pairfold-then-rsapack", "all-reversed"],
)
def test_with_rsapack_every_protocol_round_trips(sibling_path, imports):
    kinds = ["Result", "Statistics", "Domain", "Vector3d"]
    report = run_child(sibling_path, imports, [f"{kind}:made" for kind in kinds] + [f"{kind}:bare" for kind in kinds])
    assert {"rsapack", "pairfold", "tallyfold"} <= set(report["ours"])
    for key, outcome in report["outcomes"].items():
        kind, source, _ = key.split(":")
        expected = "same" if source == "made" else "TypeError: " + NEVER_INITIALISED.format(kind)
        assert outcome == expected, key


def test_bare_object_used_before_pickling_is_still_refused(tmp_path):
    """A bare Domain read once has raw memory behind it (pybind11 allocates it lazily); still no pickle."""
    script = textwrap.dedent(
        """
        import pickle, rsapack
        box = rsapack.Domain.__new__(rsapack.Domain)
        try:
            box.length_x  # refused, but pybind11 has allocated the value's memory by then
        except TypeError:
            pass
        for protocol in range(6):
            try:
                pickle.dumps(box, protocol)
            except TypeError as error:
                print(error)
        """
    )
    done = run_python(script, cwd=tmp_path, timeout=60)
    assert_exited_cleanly(done)
    assert done.stdout.splitlines() == [NEVER_INITIALISED.format("Domain")] * 6


def test_fresh_interpreter_unpickles_with_no_import_of_ours(result, statistics, tmp_path):
    """What a worker process does: pickle imports rsapack, which brings pairfold and tallyfold."""
    data = tmp_path / "values.pickle"
    data.write_bytes(pickle.dumps((result, statistics), 4))
    script = textwrap.dedent(
        """
        import json, pickle, struct, sys
        result, statistics = pickle.loads(open(sys.argv[1], "rb").read())
        print(json.dumps({
            "modules": sorted(n for n in ("rsapack", "pairfold", "tallyfold", "packfold") if n in sys.modules),
            "positions": result.positions.tobytes().hex(), "values": result.pair_correlation_values.tobytes().hex(),
            "count": statistics.attempted_insertions,
            "nan": struct.pack("<d", statistics.packing_fraction_geometry).hex(),
        }))
        """
    )
    done = run_python(script, data, cwd=tmp_path, drop_env=("PYTHONUNBUFFERED", "PYTHONPATH"), timeout=60)
    assert_exited_cleanly(done)
    report = json.loads(done.stdout)
    assert report["modules"] == ["pairfold", "rsapack", "tallyfold"]
    assert report["positions"] == result.positions.tobytes().hex()
    assert report["values"] == result.pair_correlation_values.tobytes().hex()
    assert report["count"] == U64_MAX and report["nan"] == bits(ODD_NAN).hex()


BASE_CALLS = r"""
import importlib, json, pickle, sys
for name in sys.argv[1].split():
    importlib.import_module(name)
classes = [getattr(sys.modules[module], name) for module, name in
           [("pairfold", "Result"), ("tallyfold", "Statistics"), ("rsapack", "Domain"), ("rsapack", "Vector3d")]
           if module in sys.modules]
def instance(cls):
    name = cls.__name__.removeprefix("Derived")
    if "rsapack" not in sys.modules or name == "Statistics":
        return cls.__new__(cls)
    rsapack = sys.modules["rsapack"]
    arguments = {"Result": ([[0.0, 0.0, 0.0]], [0.5], rsapack.Domain(1.0, 1.0, 1.0, True)),
                 "Domain": (1.0, 2.0, 3.0, False), "Vector3d": (1.0, 2.0, 3.0)}[name]
    return cls(*arguments)
calls = {}
for cls in classes:
    subclass = type("Derived" + cls.__name__, (cls,), {})
    calls[f"{cls.__name__}.__base__()"] = lambda cls=cls: cls.__base__()
    calls[f"{cls.__name__}.__reduce_ex__(0)"] = lambda cls=cls: instance(cls).__reduce_ex__(0)
    for protocol in (0, 1, 2):
        calls[f"subclass protocol {protocol}"] = (
            lambda subclass=subclass, p=protocol: pickle.dumps(instance(subclass), p))
outcomes = {}
for what, call in calls.items():
    try:
        call()
        outcomes[what] = "returned"
    except TypeError as error:
        outcomes[what] = "TypeError"
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("imports", [["pairfold"], ["tallyfold"], ["rsapack"], ["tallyfold", "pairfold"]])
def test_calls_reaching_the_common_base_class_raise_type_error(imports):
    """pybind11's base class used to throw through C and terminate the process: from a Python subclass
    pickled on protocol 0 or 1, a direct __reduce_ex__(0), or the base called directly."""
    completed = run_python(BASE_CALLS, " ".join(imports))
    assert_exited_cleanly(completed)
    outcomes = json.loads(completed.stdout)
    assert outcomes and set(outcomes.values()) == {"TypeError"}, outcomes
