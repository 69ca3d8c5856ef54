"""tallyfold.Statistics: the summary table that print() writes to fd 1, and the class's Python face.

Records come from the test sibling module (conftest.py), which returns native Statistics values
with chosen fields. Expected tables are built here with Python's own "%f" formatting and padding.
"""

import io
import locale
import math
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from helpers import assert_exited_cleanly, run_python
from table_reference import BORDER, FIELDS, FLOAT_FIELDS, INTEGER_FIELDS, reference_table
from test_texts import NO_CONSTRUCTOR

import tallyfold
from tallyfold import Statistics

MAX_U64 = 2**64 - 1

WORKED_EXAMPLE = {
    "sphere_count": 1000,
    "packing_fraction_geometry": 0.5,
    "packing_fraction_simulator": 0.25,
    "attempted_insertions": 2500,
    "accepted_insertions": 1000,
    "rejected_insertions": 1500,
    "consecutive_rejections": 250,
    "radius_min": 0.05,
    "radius_max": 0.2,
    "radius_mean": 0.125,
    "radius_median": 0.125,
    "radius_std": 0.0375,
    "total_runtime_seconds": 3.5,
}

WORKED_EXAMPLE_TABLE = b"""\
+--------------------------------+-----------------+
| sphere count                   |            1000 |
| packing fraction geometry      |        0.500000 |
| packing fraction simulator     |        0.250000 |
| attempted insertions           |            2500 |
| accepted insertions            |            1000 |
| rejected insertions            |            1500 |
| consecutive rejections         |             250 |
| radius min                     |        0.050000 |
| radius max                     |        0.200000 |
| radius mean                    |        0.125000 |
| radius median                  |        0.125000 |
| radius std                     |        0.037500 |
| total_runtime [seconds]        |        3.500000 |
+--------------------------------+-----------------+

"""

# Every field different, so a row that reads the wrong field shows.
DISTINCT = {
    "attempted_insertions": 11,
    "accepted_insertions": 22,
    "rejected_insertions": 33,
    "consecutive_rejections": 44,
    "sphere_count": 55,
    "packing_fraction_geometry": 0.125,
    "packing_fraction_simulator": 0.25,
    "radius_min": 0.375,
    "radius_max": 0.5,
    "radius_mean": 0.625,
    "radius_median": 0.75,
    "radius_std": 0.875,
    "total_runtime_seconds": 1.5,
}

TABLE_CASES = {
    "all zeros": {},
    "worked example": WORKED_EXAMPLE,
    "every field distinct": DISTINCT,
    "largest sphere count": {"sphere_count": MAX_U64},
    "largest value in every counter": dict.fromkeys(INTEGER_FIELDS, MAX_U64),
    "fifteen digits fit": {"attempted_insertions": 10**15 - 1},
    "sixteen digits overflow": {"attempted_insertions": 10**15},
    "runtime 1e20": {"total_runtime_seconds": 1e20},
    "eight integer digits fit": {"total_runtime_seconds": 99999999.999999},
    "nine integer digits overflow": {"total_runtime_seconds": 100000000.0},
    "negative seven digits fit": {"radius_min": -9999999.999999},
    "negative eight digits overflow": {"radius_min": -99999999.0},
    "negative radius": {"radius_min": -0.5},
    "negative zero": {"radius_std": -0.0},
    "thirds": {"radius_mean": 1 / 3, "radius_median": 2 / 3},
    "rounding carries": {"radius_max": 9.9999999, "radius_std": 0.0000004},
    "tiny and huge": {"packing_fraction_geometry": 5e-324, "packing_fraction_simulator": 1.7976931348623157e308},
    "not finite": {"radius_min": math.nan, "radius_max": math.inf, "radius_mean": -math.inf},
}


# --- child interpreters -----------------------------------------------------


def run_child(body, sibling_path, *args, **options):
    """Runs `body` in a fresh interpreter with `sibling` loaded; output as bytes."""
    return run_python(body, *args, sibling_path=sibling_path, text=False, **options)


def assert_child_ok(completed):
    assert_exited_cleanly(completed, quiet=True)


# --- the summary table ----------------------------------------------------


def test_reference_matches_worked_example():
    assert reference_table(WORKED_EXAMPLE) == WORKED_EXAMPLE_TABLE


def test_worked_example_table(sibling, capfdbinary):
    sibling.make_statistics(**WORKED_EXAMPLE).print()
    assert capfdbinary.readouterr().out == WORKED_EXAMPLE_TABLE


def test_all_zero_table(sibling, capfdbinary):
    sibling.make_statistics().print()
    out = capfdbinary.readouterr().out
    assert len(out) == 796
    lines = out.split(b"\n")
    assert lines[-2:] == [b"", b""]
    assert all(len(line) == 52 for line in lines[:-2])
    assert lines[1] == b"| sphere count                   |               0 |"
    assert lines[2] == b"| packing fraction geometry      |        0.000000 |"


@pytest.mark.parametrize("fields", TABLE_CASES.values(), ids=TABLE_CASES.keys())
def test_table_bytes(sibling, capfdbinary, fields):
    sibling.make_statistics(**fields).print()
    assert capfdbinary.readouterr().out == reference_table(fields)


@pytest.mark.parametrize("fields", TABLE_CASES.values(), ids=TABLE_CASES.keys())
def test_str_and_html_are_the_printed_table(sibling, capfdbinary, fields):
    """str() and a notebook's HTML give the bytes print() writes, from the same native printer."""
    record = sibling.make_statistics(**fields)
    record.print()
    printed = capfdbinary.readouterr().out
    assert printed == reference_table(fields)
    assert str(record).encode("ascii") == printed
    assert record._repr_html_() == "<pre>" + printed.decode("ascii") + "</pre>"
    assert capfdbinary.readouterr().out == b""  # neither writes to standard output


def test_ipython_pretty_printer_gets_the_table(sibling):
    class Printer:
        def __init__(self):
            self.texts = []

        def text(self, text):
            self.texts.append(text)

    record, printer = sibling.make_statistics(**DISTINCT), Printer()
    assert record._repr_pretty_(printer, False) is None
    assert printer.texts == [reference_table(DISTINCT).decode("ascii")]


@pytest.mark.parametrize(
    "fields, row",
    [
        ({"sphere_count": MAX_U64}, "| sphere count                   | 18446744073709551615 |"),
        ({"total_runtime_seconds": 1e20}, "| total_runtime [seconds]        | 100000000000000000000.000000 |"),
        ({"total_runtime_seconds": 99999999.999999}, "| total_runtime [seconds]        | 99999999.999999 |"),
        ({"total_runtime_seconds": 100000000.0}, "| total_runtime [seconds]        | 100000000.000000 |"),
        ({"radius_min": -0.5}, "| radius min                     |       -0.500000 |"),
        ({"radius_mean": 1 / 3}, "| radius mean                    |        0.333333 |"),
        ({"radius_median": 2 / 3}, "| radius median                  |        0.666667 |"),
        ({"radius_std": math.nan}, "| radius std                     |             nan |"),
        ({"radius_max": math.inf}, "| radius max                     |             inf |"),
        ({"radius_max": -math.inf}, "| radius max                     |            -inf |"),
    ],
)
def test_edge_value_rows(sibling, capfdbinary, fields, row):
    """Long values are written whole; only their own row grows, the borders stay."""
    sibling.make_statistics(**fields).print()
    lines = capfdbinary.readouterr().out.decode("ascii").split("\n")
    assert len(lines) == 17 and lines[-2:] == ["", ""]
    assert lines[0] == lines[14] == BORDER
    assert lines.count(row) == 1
    assert all(len(line) == 52 for line in lines[1:14] if line != row)


@pytest.fixture(scope="module")
def comma_locale(tmp_path_factory):
    """(name, extra environment) of a locale whose radix is ','; skips when none can be had."""
    lister = shutil.which("locale")
    installed = []
    if lister is not None:
        installed = subprocess.run([lister, "-a"], capture_output=True, text=True, check=False).stdout.split()
    preferred = ["de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8", "nl_NL.utf8"]
    previous = locale.setlocale(locale.LC_NUMERIC)
    try:
        for name in preferred + installed:
            try:
                locale.setlocale(locale.LC_NUMERIC, name)
            except locale.Error:
                continue
            if locale.localeconv()["decimal_point"] == ",":
                return name, None
    finally:
        locale.setlocale(locale.LC_NUMERIC, previous)

    # None installed: compile one into a private directory when the locale sources are there.
    localedef = shutil.which("localedef")
    if localedef is None or not Path("/usr/share/i18n/locales/de_DE").is_file():
        pytest.skip("no locale with a ',' radix is installed and none can be compiled")
    directory = tmp_path_factory.mktemp("locales")
    built = subprocess.run(
        [localedef, "-i", "de_DE", "-f", "UTF-8", str(directory / "de_DE.UTF-8")],
        capture_output=True,
        check=False,
    )
    if built.returncode != 0:
        pytest.skip("no locale with a ',' radix is installed and localedef could not compile one")
    return "de_DE.UTF-8", {"LOCPATH": str(directory)}


def test_comma_radix_locale(sibling_path, comma_locale):
    """Fixed values follow LC_NUMERIC's radix; integers stay plain digits, never grouped."""
    name, extra_env = comma_locale
    fields = {
        "sphere_count": 1234567,
        "attempted_insertions": 10**15 - 1,
        "packing_fraction_geometry": 0.5,
        "radius_min": -0.25,
        "total_runtime_seconds": 1234567.125,
    }
    completed = run_child(
        f"""
        import locale
        locale.setlocale(locale.LC_NUMERIC, sys.argv[2])
        assert locale.localeconv()["decimal_point"] == ","
        import tallyfold
        sibling.make_statistics(**{fields!r}).print()
        """,
        sibling_path,
        name,
        env=extra_env,
    )
    assert_child_ok(completed)
    assert completed.stdout == reference_table(fields, radix=",")
    assert b"| sphere count                   |         1234567 |" in completed.stdout
    assert b"| total_runtime [seconds]        |  1234567,125000 |" in completed.stdout


# --- print(): result, repetition, flushing, write failures ------------------


def test_print_returns_none_and_repeats_same_bytes(sibling, capfdbinary):
    record = sibling.make_statistics(**DISTINCT)
    assert record.print() is None
    assert record.print() is None
    assert capfdbinary.readouterr().out == reference_table(DISTINCT) * 2
    assert {name: getattr(record, name) for name in FIELDS} == DISTINCT


def test_print_bypasses_sys_stdout(sibling, capfdbinary, monkeypatch):
    replacement = io.StringIO()
    monkeypatch.setattr(sys, "stdout", replacement)
    sibling.make_statistics().print()
    assert replacement.getvalue() == ""
    assert capfdbinary.readouterr().out == reference_table({})


def test_print_flushes_before_returning(sibling_path):
    """The child ends with os._exit, which drops anything still in C stdio's buffer."""
    completed = run_child(
        f"""
        import tallyfold
        sibling.make_statistics(**{WORKED_EXAMPLE!r}).print()
        os._exit(0)
        """,
        sibling_path,
    )
    assert_child_ok(completed)
    assert completed.stdout == WORKED_EXAMPLE_TABLE


@pytest.mark.parametrize("output", ["pipe", "file"])
def test_table_keeps_its_place_among_python_prints(sibling_path, tmp_path, output):
    """Python's sys.stdout is block-buffered on a pipe or a file; its text must not fall behind the table."""
    body = f"""
        import tallyfold
        record = sibling.make_statistics(**{WORKED_EXAMPLE!r})
        print("header")
        record.print()
        print("middle")
        sys.stdout.write("no newline ")
        record.print()
        print("footer")
        """
    if output == "pipe":
        completed = run_child(body, sibling_path)
        written = completed.stdout
    else:
        with open(tmp_path / "out", "wb") as file:
            completed = run_child(body, sibling_path, stdout=file)
        written = (tmp_path / "out").read_bytes()
    assert_child_ok(completed)
    assert written == b"header\n" + WORKED_EXAMPLE_TABLE + b"middle\nno newline " + WORKED_EXAMPLE_TABLE + b"footer\n"


class FailingFlush(io.StringIO):
    def flush(self):
        raise OSError("flush failed")


class NoFlush:
    def write(self, text):
        return len(text)


def closed_stream():
    stream = io.StringIO()
    stream.close()  # its flush raises ValueError
    return stream


@pytest.mark.parametrize(
    "replacement", [None, NoFlush(), FailingFlush(), closed_stream(), "deleted"],
    ids=["none", "no-flush", "flush-raises-oserror", "closed", "deleted"],
)
def test_unusable_sys_stdout_is_passed_over_silently(sibling, capfdbinary, monkeypatch, replacement):
    if replacement == "deleted":
        monkeypatch.delattr(sys, "stdout")
    else:
        monkeypatch.setattr(sys, "stdout", replacement)
    assert sibling.make_statistics(**WORKED_EXAMPLE).print() is None
    monkeypatch.undo()
    assert capfdbinary.readouterr().out == WORKED_EXAMPLE_TABLE


def test_interrupt_in_flush_propagates_and_prints_nothing(sibling, capfdbinary, monkeypatch):
    class InterruptedFlush(io.StringIO):
        def flush(self):
            raise KeyboardInterrupt

    monkeypatch.setattr(sys, "stdout", InterruptedFlush())
    with pytest.raises(KeyboardInterrupt):
        sibling.make_statistics(**WORKED_EXAMPLE).print()
    monkeypatch.undo()
    assert capfdbinary.readouterr().out == b""


@pytest.mark.parametrize("broken_output", ["closed", "/dev/full"])
def test_write_failure_is_silent_and_later_print_works(sibling_path, broken_output):
    completed = run_child(
        f"""
        import tallyfold
        record = sibling.make_statistics(**{WORKED_EXAMPLE!r})
        saved = os.dup(1)
        if sys.argv[2] == "closed":
            os.close(1)
        else:
            full = os.open("/dev/full", os.O_WRONLY)
            os.dup2(full, 1)
            os.close(full)
        results = [record.print(), record.print()]
        os.dup2(saved, 1)
        results.append(record.print())
        assert results == [None, None, None], results
        os._exit(0)  # no flush at exit: the table printed after fd 1 came back must be out already
        """,
        sibling_path,
        broken_output,
    )
    assert_child_ok(completed)
    assert completed.stdout == WORKED_EXAMPLE_TABLE


# --- the Python class -------------------------------------------------------


def test_statistics_has_no_constructor():
    with pytest.raises(TypeError) as caught:
        Statistics()
    assert str(caught.value) == NO_CONSTRUCTOR


def test_attributes_read_back_fields(sibling):
    fields = {**DISTINCT, "sphere_count": MAX_U64, "radius_min": -0.5, "radius_std": 1 / 3}
    record = sibling.make_statistics(**fields)
    assert type(record) is Statistics
    for name in INTEGER_FIELDS:
        assert type(getattr(record, name)) is int
    for name in FLOAT_FIELDS:
        assert type(getattr(record, name)) is float
    assert {name: getattr(record, name) for name in FIELDS} == fields
    assert record.sphere_count == 18446744073709551615


def test_float_attributes_carry_nan_and_signed_zero(sibling):
    record = sibling.make_statistics(radius_min=math.nan, radius_std=-0.0, radius_max=-math.inf)
    assert math.isnan(record.radius_min)
    assert math.copysign(1.0, record.radius_std) == -1.0
    assert record.radius_max == -math.inf


@pytest.mark.parametrize("call", [lambda r: r.print(1), lambda r: r.print(end="")], ids=["positional", "keyword"])
def test_print_rejects_arguments(sibling, capfdbinary, call):
    record = sibling.make_statistics()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(record)
    assert capfdbinary.readouterr().out == b""


def test_fields_are_read_only_properties():
    for name in FIELDS:
        attribute = vars(Statistics)[name]
        assert isinstance(attribute, property)
        assert attribute.fset is None and attribute.fdel is None


def test_module_and_class_shape():
    assert [name for name in vars(tallyfold) if not name.startswith("__")] == ["Statistics"]
    assert Statistics.__module__ == "tallyfold"
    assert Statistics.__qualname__ == "Statistics"
    assert len(Statistics.__bases__) == 1 and Statistics.__bases__[0] is not object
    assert [name for name in vars(Statistics) if not name.startswith("_")] == [*FIELDS, "print"]
    for special in ("__repr__", "__str__", "_repr_pretty_", "_repr_html_"):
        assert special in vars(Statistics)
    for special in ("__eq__", "__hash__", "__reduce__", "__getstate__", "__copy__"):
        assert special not in vars(Statistics)


def test_identity_semantics(sibling):
    first, second = sibling.make_statistics(), sibling.make_statistics()
    assert first != second
    assert len({first, second}) == 2


def test_value_before_tallyfold_import_is_type_error(sibling_path):
    completed = run_child(
        """
        assert "tallyfold" not in sys.modules
        try:
            sibling.make_statistics(sphere_count=3)
        except TypeError as error:
            print("TypeError:", str(error).splitlines()[0])
        else:
            print("converted")
        import tallyfold
        print(type(sibling.make_statistics(sphere_count=3)).__qualname__)
        """,
        sibling_path,
    )
    assert_child_ok(completed)
    assert completed.stdout.decode().splitlines() == [
        "TypeError: Unable to convert function return value to a Python type! The signature was",
        "Statistics",
    ]


def test_sibling_results_surface_as_pairfold_result(sibling):
    import pairfold
    result = sibling.make_result([(0.0, 0.5, 1.0), (1.5, 2.0, 2.5)], [0.25, 0.5], 2.0, 3.0, 4.0, True)
    assert type(result) is pairfold.Result
    assert result.positions.tolist() == [[0.0, 0.5, 1.0], [1.5, 2.0, 2.5]]
    assert result.radii.tolist() == [0.25, 0.5]
