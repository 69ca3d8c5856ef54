"""The pybind11 boundary: the one version the bindings are written for, and the rule that keeps each
kernel target's instructions inside its own table.

The build itself runs the kernel check on the objects it compiles (cmake/CheckKernelSymbols.cmake, a
POST_BUILD step of the core library, so a leaking build fails); here the check is shown to catch
what it is for, on small objects compiled for the purpose.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from test_texts import PYBIND11_VERSION_REFUSED_BY_CMAKE, PYBIND11_VERSION_REFUSED_BY_COMPILER

REPO = Path(__file__).resolve().parent.parent
KERNEL_CHECK = REPO / "cmake" / "CheckKernelSymbols.cmake"

pytestmark = pytest.mark.skipif(not KERNEL_CHECK.is_file(), reason="needs the source tree")


def _tool(name: str) -> str | None:
    beside_python = Path(sysconfig.get_path("scripts")) / name
    return str(beside_python) if beside_python.is_file() else shutil.which(name)


def _tools(*names):
    found = [_tool(name) for name in names]
    if None in found:
        pytest.skip(f"needs {', '.join(names)}")
    return found


def one_line(text: str) -> str:
    """CMake wraps its messages: the words alone."""
    return " ".join(text.split())


# A table definition as pair_kernels.cpp writes it, and what may come with it.
TABLE = "struct Kernels { int (*run)(int); };\nextern const Kernels sse2_kernels;\n"
KERNEL_OBJECTS = {
    "the table alone": (TABLE + "namespace { int run(int x) { return x + 1; } }\n"
                        "const Kernels sse2_kernels{run};\n", "sse2_kernels", None),
    "an inline function": (TABLE + "inline int run(int x) { return x + 1; }\n"
                           "const Kernels sse2_kernels{run};\n", "sse2_kernels", "_ZN8packfold6detail3runEi"),
    "an external function": (TABLE + "int run(int x);\nint run(int x) { return x + 1; }\n"
                             "const Kernels sse2_kernels{run};\n", "sse2_kernels", "_ZN8packfold6detail3runEi"),
    "a template instance": (TABLE + "template <int N> int add(int x) { return x + N; }\n"
                            "const Kernels sse2_kernels{add<1>};\n",
                            "sse2_kernels", "_ZN8packfold6detail3addILi1EEEii"),
    "another table's name": (TABLE + "extern const Kernels avx2_kernels;\n"
                             "namespace { int run(int x) { return x + 1; } }\n"
                             "const Kernels avx2_kernels{run};\n",
                             "sse2_kernels", "_ZN8packfold6detail12avx2_kernelsE"),
}


@pytest.mark.parametrize("source, table, extra", KERNEL_OBJECTS.values(), ids=KERNEL_OBJECTS.keys())
def test_kernel_check_passes_the_table_alone(tmp_path, source, table, extra):
    cmake, compiler, nm = _tools("cmake", "c++", "nm")
    (tmp_path / "kernels.cpp").write_text(f"namespace packfold::detail {{\n{source}}}\n")
    subprocess.run([compiler, "-O2", "-c", "kernels.cpp", "-o", "kernels.o"], cwd=tmp_path, check=True)
    done = subprocess.run([cmake, f"-DNM={nm}", f"-DOBJECT={tmp_path / 'kernels.o'}", f"-DTABLE={table}",
                           "-P", str(KERNEL_CHECK)], capture_output=True, text=True, check=False)
    if extra is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode != 0
        assert f"it also defines: {extra}" in one_line(done.stderr)


# Fake pybind11 headers that define only the version macros the boundary header checks.
FAKE_VERSIONS = {
    "3.1.0": (3, 1, 0, "PY_RELEASE_LEVEL_FINAL", 11),
    "3.0.2": (3, 0, 2, "PY_RELEASE_LEVEL_FINAL", 11),
    "3.0.1 with internals 12": (3, 0, 1, "PY_RELEASE_LEVEL_FINAL", 12),
    "a 3.0.1 release candidate": (3, 0, 1, "PY_RELEASE_LEVEL_GAMMA", 11),
    "2.13.6": (2, 13, 6, "PY_RELEASE_LEVEL_FINAL", 5),
}


@pytest.mark.parametrize("version", FAKE_VERSIONS.values(), ids=FAKE_VERSIONS.keys())
def test_internals_header_refuses_another_pybind11_version(tmp_path, version):
    (compiler,) = _tools("c++")
    major, minor, micro, level, internals = version
    fake = tmp_path / "pybind11"
    fake.mkdir()
    (fake / "pybind11.h").write_text(
        "#pragma once\n#define PY_RELEASE_LEVEL_GAMMA 0xC\n#define PY_RELEASE_LEVEL_FINAL 0xF\n"
        f"#define PYBIND11_VERSION_MAJOR {major}\n#define PYBIND11_VERSION_MINOR {minor}\n"
        f"#define PYBIND11_VERSION_MICRO {micro}\n#define PYBIND11_VERSION_RELEASE_LEVEL {level}\n"
        f"#define PYBIND11_INTERNALS_VERSION {internals}\n")
    (fake / "numpy.h").write_text('#pragma once\n#include "pybind11.h"\n')
    (tmp_path / "use.cpp").write_text('#include "pybind11_internals.hpp"\n')
    done = subprocess.run([compiler, "-std=c++17", "-fsyntax-only", f"-I{tmp_path}", f"-I{REPO / 'src' / 'bindings'}",
                           "use.cpp"], cwd=tmp_path, capture_output=True, text=True, check=False)
    assert done.returncode != 0
    errors = [line for line in done.stderr.splitlines() if ": error:" in line]
    assert len(errors) == 1 and PYBIND11_VERSION_REFUSED_BY_COMPILER in errors[0], done.stderr


def test_cmake_refuses_another_pybind11_version(tmp_path):
    cmake, ninja = _tools("cmake", "ninja")
    fake = tmp_path / "pybind11-3.1.0"
    fake.mkdir()
    (fake / "pybind11Config.cmake").write_text("set(pybind11_FOUND TRUE)\n")
    (fake / "pybind11ConfigVersion.cmake").write_text(
        'set(PACKAGE_VERSION "3.1.0")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n')
    done = subprocess.run([cmake, "-S", str(REPO), "-B", str(tmp_path / "build"), "-G", "Ninja",
                           f"-DCMAKE_MAKE_PROGRAM={ninja}", f"-DPython_EXECUTABLE={sys.executable}",
                           f"-Dpybind11_DIR={fake}"], capture_output=True, text=True, check=False)
    assert done.returncode != 0
    assert PYBIND11_VERSION_REFUSED_BY_CMAKE.format(found="3.1.0", directory=fake) in one_line(done.stderr)
