"""Sphinx configuration of the packfold documentation.

Built by ``nox -s docs`` against the installed package: the API reference reads the docstrings of
the installed modules, and every code cell of the guide and the example notebooks runs at build time.
"""

from __future__ import annotations

import re
from typing import Any

import packfold

project = "packfold"
author = "the packfold developers"
copyright = "the packfold developers"
version = release = packfold.__dict__.get("__version__", "0.1.0")

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.napoleon",
    "myst_nb",
]

root_doc = "index"
exclude_patterns = ["_build", "**.ipynb_checkpoints", "jupyter_execute"]
source_suffix = {".rst": "restructuredtext", ".md": "myst-nb", ".ipynb": "myst-nb"}

# Every reference must resolve. There is no network at build time, hence no intersphinx: names
# from Python, NumPy and the other libraries stay plain text instead of links.
nitpicky = True
_EXTERNAL = r"(builtins|typing|typing_extensions|collections|concurrent|os|numpy|matplotlib|pathlib)(\..*)?"
nitpick_ignore_regex = [
    ("py:class", _EXTERNAL),
    ("py:class", r"(int|float|bool|str|bytes|object|tuple|list|dict|None|Any|Callable|NDArray|ArrayLike|PathLike|Executor)"),
    ("py:class", r"(numpy|np)\.(ndarray|float64|int64)"),
    ("py:class", r"optional|sequence|default .*"),  # the wording of numpydoc types
    ("py:obj", _EXTERNAL),
]

# Notebooks and guide pages: executed on every build, any error or output on standard error fails it.
nb_execution_mode = "force"
nb_execution_timeout = 300
nb_execution_raise_on_error = True
nb_execution_show_tb = True
nb_output_stderr = "warn"
nb_merge_streams = True
myst_enable_extensions = ["colon_fence", "dollarmath"]
myst_heading_anchors = 3

autodoc_member_order = "bysource"
# The native classes carry their constructors' signatures in __init__'s docstring.
autoclass_content = "both"
autodoc_typehints = "signature"
autodoc_docstring_signature = True
autosummary_generate = False
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_rtype = False

html_theme = "furo"
html_title = f"packfold {release}"
html_static_path = ["_static"]
html_favicon = "_static/favicon.svg"
html_theme_options = {"navigation_with_keys": True}

_NATIVE = ("rsapack", "pairfold", "tallyfold")
# Characters that reStructuredText reads as markup; the native modules' docstrings are plain text.
_INLINE_MARKUP = re.compile(r"([*`|\\]|_(?=\W|$))")
_OVERLOAD = re.compile(r"^(\d+)\. (\w+\(.*)$")


def _plain_text(app: Any, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    """Shows a native docstring as the text it is: markup characters escaped, and each numbered
    overload of pybind11's "Overloaded function." list as a signature in code."""
    if not name.startswith(_NATIVE):
        return
    for index, line in enumerate(lines):
        overload = _OVERLOAD.match(line)
        if overload:
            lines[index] = f"{overload.group(1)}. ``{overload.group(2)}``"
        else:
            lines[index] = _INLINE_MARKUP.sub(r"\\\1", line)


def _without_self(app: Any, what: str, name: str, obj: Any, options: Any, signature: str | None,
                  return_annotation: str | None) -> tuple[str | None, str | None] | None:
    """Drops the ``self: Class`` that pybind11 writes at the head of a native method's signature."""
    if not name.startswith(_NATIVE) or not signature:
        return None
    return re.sub(r"^\(self: [\w.]+(, )?", "(", signature), return_annotation


def setup(app: Any) -> None:
    app.connect("autodoc-process-docstring", _plain_text)
    app.connect("autodoc-process-signature", _without_self)
