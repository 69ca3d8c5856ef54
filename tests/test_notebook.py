"""In a notebook: a Statistics that is a cell's value shows its table, in order with the cell's other
output, and Result and Statistics say what they hold. Run in a real Jupyter kernel (ipykernel), as a
user's notebook is."""

from __future__ import annotations

import os
import sys

import pytest
from table_reference import reference_table

import tallyfold  # noqa: F401  registers Statistics for the values the cells check against

# Starting a kernel and running the cells takes seconds; far longer means it hangs.
pytestmark = pytest.mark.timeout(300)

CELLS = [
    # A Statistics with known fields, from the packer's own record type: the reference table applies.
    """\
import packfold
result, stats = packfold.pack(packfold.Domain(6.0, 6.0, 6.0, periodic=True), 0.5, 0.5, seed=4, max_spheres=30)
fields = {name: getattr(stats, name) for name in dir(type(stats)) if isinstance(getattr(type(stats), name), property)}
print(fields)
""",
    "stats",
    """\
print("before")
display(stats)
print("after")
""",
    "result",
    "result.compute_pair_correlation_function(bins=40, maximum_number_of_pairs=1000)\nresult",
    "print(repr(stats))",
    "import sys; print(sys.executable)",
]


@pytest.fixture(scope="module")
def executed(tmp_path_factory):
    # Imported here, not at collection: every parallel test worker collects this file.
    import nbformat
    from nbclient import NotebookClient
    from traitlets.config import Config

    notebook = nbformat.v4.new_notebook()
    notebook.cells = [nbformat.v4.new_code_cell(source) for source in CELLS]
    # The kernel is this interpreter, with its installed packfold.
    notebook.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}  # as users have it
    workdir = tmp_path_factory.mktemp("notebook")
    # Jupyter starts a kernel named "python" or "python3" with the interpreter that asks for it. Its
    # channels are Unix sockets in the work folder: TCP ports picked free can be taken by another
    # process (parallel test sessions start kernels too) before the kernel binds them.
    sockets = Config({"KernelManager": {"transport": "ipc", "ip": str(workdir / "kernel")}})
    client = NotebookClient(notebook, timeout=240, kernel_name="python3", config=sockets)
    client.execute(cwd=str(workdir), env=env)
    return notebook.cells


def _fields(cells) -> dict:
    (output,) = cells[0].outputs
    return eval(output["text"])  # a dict of int and float literals, printed by the kernel


def test_a_statistics_as_the_cell_value_shows_its_table(executed):
    table = reference_table(_fields(executed)).decode("ascii")
    (output,) = executed[1].outputs
    assert output["output_type"] == "execute_result"
    assert output["data"]["text/plain"] == table
    assert output["data"]["text/html"] == f"<pre>{table}</pre>"


def test_displayed_table_comes_between_the_prints_around_it(executed):
    table = reference_table(_fields(executed)).decode("ascii")
    outputs = executed[2].outputs
    shown = [(o["output_type"], o.get("text") or o["data"]["text/plain"]) for o in outputs]
    assert shown == [("stream", "before\n"), ("display_data", table), ("stream", "after\n")]


def test_result_repr_says_what_it_holds(executed):
    (before,) = executed[3].outputs
    (after,) = executed[4].outputs
    assert before["data"]["text/plain"] == "<Result: 30 particles in periodic box 6 × 6 × 6, no g(r) estimate>"
    assert after["data"]["text/plain"] == "<Result: 30 particles in periodic box 6 × 6 × 6, g(r) in 40 bins>"


def test_statistics_repr_is_one_line(executed):
    (output,) = executed[5].outputs
    assert output["text"].startswith("<Statistics: 30 spheres, packing fraction 0.")
    assert output["text"].endswith(", radius 0.5 to 0.5>\n")


def test_the_kernel_is_this_interpreter(executed):
    (output,) = executed[6].outputs
    assert output["text"] == sys.executable + "\n"
