# The build writes _version.py from pyproject.toml (see [[tool.scikit-build.generate]]); its type, for
# type checkers of a source tree that was never built.
__version__: str
