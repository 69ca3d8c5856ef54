"""Whether this interpreter runs with the AddressSanitizer runtime preloaded (nox -s sanitize)."""


def _under_address_sanitizer() -> bool:
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


# ASan's operator new aborts instead of throwing on a refused allocation, and its quarantine keeps
# freed memory, so a few tests only make sense in one of the two runs.
UNDER_ASAN = _under_address_sanitizer()
