"""Whether this interpreter runs with a sanitizer runtime loaded: AddressSanitizer (nox -s sanitize) or
ThreadSanitizer (nox -s tsan)."""


def _runtime_loaded(library: str) -> bool:
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            return library in maps.read()
    except OSError:
        return False


# ASan's operator new aborts instead of throwing on a refused allocation, and its quarantine keeps
# freed memory, so a few tests only make sense in one of the two runs.
UNDER_ASAN = _runtime_loaded("libasan")
# Both runtimes reserve far more address space than a test's limit on it leaves room for.
UNDER_TSAN = _runtime_loaded("libtsan")
